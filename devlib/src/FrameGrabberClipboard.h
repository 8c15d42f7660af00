// The grabber's way onto the clipboard.
#pragma once

class CWinBmp;

// Opens and empties the clipboard, sets the image as a device-independent bitmap and closes it. False when
// the clipboard cannot be opened or does not take the data.
bool PutImageOnClipboard(const CWinBmp& image);
