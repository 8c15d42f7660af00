/*
 * Builds, as static data, the dialog templates of the panel's seven pages, its three tray menus
 * and its icon, and registers them as the module's resources. Each dialog function lists its
 * controls in a 252-unit layout and hands them to Page, which stretches them to the drawn width.
 * The tray menus wrap their items in one popup, and PanelIcon paints the icon pixel by pixel.
 * kTable collects all of it, kRegistered is built from it, and PanelModule and PanelResources give
 * access to the two.
 */
#include "panel/PanelResources.h"

#include <cstdint>
#include <vector>

#include "panel/AboutPage.h"
#include "panel/CapturePage.h"
#include "panel/OutputControlPage.h"
#include "panel/TestPatternPage.h"
#include "panel/VideoProcessingPage.h"
#include "panel/VideoSettingsPage.h"
#include "panel/WindowsMediaPage.h"

namespace {

using namespace ryx::user;

// Style of every page template: a child window with a caption, carrying the DS_SETFONT flag.
constexpr DWORD kPageStyle = WS_CHILD | WS_CAPTION | DS_SETFONT;
// Combo styles: kDropDown has an edit field the user can type into, while kDropList only lets a
// list item be picked; both add a vertical scroll bar to the list.
constexpr DWORD kDropDown = CBS_DROPDOWN | WS_VSCROLL;
constexpr DWORD kDropList = CBS_DROPDOWNLIST | WS_VSCROLL;
// Trackbar style for the delay and processing sliders: horizontal, with no tick marks, and
// reachable with Tab.
constexpr DWORD kTrackbar = TBS_HORZ | TBS_NOTICKS | WS_TABSTOP;

// Returns a copy of the item marked hidden; the dialog functions use it for controls the template
// carries but does not show.
DialogItem Hidden(DialogItem item) {
  item.hidden = true;
  return item;
}

// A label between the radio buttons of one group: without the group mark its text statement carries, so the
// arrow keys go on from button to button past it.
DialogItem InGroup(DialogItem item) {
  // Only WS_GROUP is cleared; other style bits, such as the SS_NOTIFY on the input labels, are
  // kept.
  item.style &= ~WS_GROUP;
  return item;
}

// The pages are laid out on 252 units and drawn 322 wide, so that the sheet's six tabs fit in one row:
// controls of the right-hand column move right, and controls that reach towards the right margin grow.
constexpr short kLayoutWidth = 252;
constexpr short kPageWidth = 322;
// Items that start at x 160 or further count as the right-hand column. An item left of that whose
// right edge x + cx reaches 206 counts as reaching the right margin.
constexpr short kRightColumn = 160;
constexpr short kReachesRight = 206;

// Makes a page template of the drawn width from items laid out for the narrower width, adjusting
// each item's x or cx before storing the list.
DialogResource Page(WORD id, const char* caption, short cy, std::vector<DialogItem> items) {
  DialogResource d;
  d.name = id;
  d.style = kPageStyle;
  d.cx = kPageWidth;
  d.cy = cy;
  d.caption = caption;
  // kExtra is 70 units. For example, a label at x 184 moves to 254. A combo at x 90 with cx 148
  // ends at 238, so it grows to 218 and ends at 308. A trackbar at x 15 with cx 170 ends at 185
  // and keeps its size.
  constexpr short kExtra = kPageWidth - kLayoutWidth;
  for (DialogItem& item : items) {
    // The x test comes first, so an item in the right-hand column only moves and never grows as
    // well.
    if (item.x >= kRightColumn) {
      item.x += kExtra;
    } else if (item.x + item.cx >= kReachesRight) {
      item.cx += kExtra;
    }
  }
  d.items = std::move(items);
  return d;
}

// Video Settings page, 206 units high: primary format and reference, the three input radio buttons
// with their labels, the secondary format group, and the analog formats.
DialogResource VideoSettingsDialog() {
  using P = VideoSettingsPage;
  // The input buttons form one group begun by kInputSelect0's WS_GROUP, and InGroup keeps the
  // labels between them from splitting it. The Autotimed labels at x 184 move to 254. Every
  // 148-wide combo and name label at x 90 widens to 218, and the group boxes widen from 238 to
  // 308. The secondary format combo starts disabled.
  return Page(P::kTemplate, P::kTitle, 206,
              {
                  Hidden(Control("", P::kTabs, WC_TABCONTROLA, 0, 200, 2, 40, 8)),
                  GroupBox("Primary", IDC_STATIC, 7, 4, 238, 104),
                  LText("Video Format", IDC_STATIC, 15, 18, 72, 8),
                  ComboBox(P::kVideoFormat, 90, 16, 148, 120, kDropDown),
                  LText("Reference Source            ", IDC_STATIC, 15, 34, 72, 8),
                  ComboBox(P::kReferenceSource, 90, 32, 148, 60, kDropList),
                  LText("Reference Input", IDC_STATIC, 15, 52, 72, 8),
                  LText("", P::kReferenceFormatName, 90, 52, 148, 8),
                  RadioButton("", P::kInputSelect0, 15, 65, 10, 10, WS_GROUP | WS_TABSTOP),
                  InGroup(LText("Input 1", P::kInput1Label, 27, 66, 50, 8, SS_NOTIFY)),
                  InGroup(LText("", P::kInput1FormatName, 90, 66, 90, 8)),
                  InGroup(LText("", P::kInput1Autotimed, 184, 66, 54, 8)),
                  RadioButton("", P::kInputSelect1, 15, 79, 10, 10),
                  InGroup(LText("Input 2", P::kInput2Label, 27, 80, 50, 8, SS_NOTIFY)),
                  InGroup(LText("", P::kInput2FormatName, 90, 80, 90, 8)),
                  InGroup(LText("", P::kInput2Autotimed, 184, 80, 54, 8)),
                  RadioButton("Dual Link", P::kInputSelect2, 15, 93, 60, 10),
                  GroupBox("Secondary", P::kSecondaryGroup, 7, 112, 238, 50),
                  LText("Down Convert Mode         ", P::kDownConvertModeLabel, 15, 127, 72, 8),
                  ComboBox(P::kDownConvertMode, 90, 125, 148, 60, kDropList),
                  LText("Video Format", P::kSecondaryFormatLabel, 15, 145, 72, 8),
                  ComboBox(P::kSecondaryFormat, 90, 143, 148, 60, kDropDown | WS_DISABLED),
                  LText("Analog Input Format", P::kAnalogInputLabel, 7, 172, 80, 8),
                  ComboBox(P::kAnalogInputFormat, 90, 170, 148, 120, kDropDown),
                  LText("Analog Output Format", P::kAnalogOutputLabel, 7, 190, 80, 8),
                  ComboBox(P::kAnalogOutputFormat, 90, 188, 148, 120, kDropDown),
              });
}

// Media page, 178 units high: two delay trackbars with their value texts, the defaults button,
// three check boxes and the two output radio buttons.
DialogResource WindowsMediaDialog() {
  using P = WindowsMediaPage;
  // The trackbars end at x 185 and keep their width. The value texts at 190 move to 260, and
  // Restore Defaults at 170 moves to 240. Strict Timing at 130 with cx 108 ends at 238, so it
  // grows to 178 wide. The 200-wide radio buttons end at 215 and grow to 270, and they form one
  // group begun by the first button's WS_GROUP.
  return Page(P::kTemplate, P::kTitle, 178,
              {
                  Hidden(Control("", P::kTabs, WC_TABCONTROLA, 0, 200, 2, 40, 8)),
                  GroupBox("Audio/Video Synchronization", IDC_STATIC, 7, 4, 238, 96),
                  LText("Video Playback Delay", IDC_STATIC, 15, 17, 100, 8),
                  Control("", P::kVideoDelay, TRACKBAR_CLASSA, kTrackbar, 15, 27, 170, 16),
                  LText("", P::kVideoDelayText, 190, 31, 48, 8),
                  LText("Audio Record Delay", IDC_STATIC, 15, 47, 100, 8),
                  Control("", P::kAudioDelay, TRACKBAR_CLASSA, kTrackbar, 15, 57, 170, 16),
                  LText("", P::kAudioDelayText, 190, 61, 48, 8),
                  PushButton("Restore Defaults", P::kRestoreDefaults, 170, 80, 68, 14),
                  AutoCheckBox("Dither for 8 Bit Formats", P::kDither, 7, 106, 118, 10),
                  AutoCheckBox("Strict Timing", P::kStrictTiming, 130, 106, 108, 10),
                  AutoCheckBox("64-bit PCI slot", P::kForce64, 7, 120, 118, 10),
                  GroupBox("Window Media Player Preferences", IDC_STATIC, 7, 134, 238, 38),
                  RadioButton("Output to Pemu Board", P::kOutputToBoard, 15, 145, 200, 10, WS_GROUP | WS_TABSTOP),
                  RadioButton("Output to Windows Media Player Window", P::kOutputToPlayer, 15, 157, 200, 10),
              });
}

// Test pattern page, 172 units high: one group per channel with a pattern list, Y, Cb and Cr check
// boxes and an export button, plus hidden OK and Cancel buttons.
DialogResource TestPatternDialog() {
  using P = TestPatternPage;
  // Each Export button at x 180 moves to 250. The 150-wide pattern lists end at 165 and keep their
  // size, and the group boxes widen from 238 to 308. Channel 2's controls repeat channel 1's
  // exactly 84 units lower.
  return Page(P::kTemplate, P::kTitle, 172,
              {
                  Hidden(Control("", P::kTabs, WC_TABCONTROLA, 0, 200, 2, 40, 8)),
                  GroupBox("Channel 1 Test Pattern", IDC_STATIC, 7, 4, 238, 78),
                  ComboBox(P::kPattern1, 15, 18, 150, 140, kDropList),
                  AutoCheckBox("Y", P::kY1, 15, 40, 30, 10),
                  AutoCheckBox("Cb", P::kCb1, 50, 40, 30, 10),
                  AutoCheckBox("Cr", P::kCr1, 85, 40, 30, 10),
                  PushButton("Export ", P::kExport1, 180, 62, 58, 14),
                  GroupBox("Channel 2 Test Pattern", IDC_STATIC, 7, 88, 238, 78),
                  ComboBox(P::kPattern2, 15, 102, 150, 140, kDropList),
                  AutoCheckBox("Y", P::kY2, 15, 124, 30, 10),
                  AutoCheckBox("Cb", P::kCb2, 50, 124, 30, 10),
                  AutoCheckBox("Cr", P::kCr2, 85, 124, 30, 10),
                  PushButton("Export ", P::kExport2, 180, 146, 58, 14),
                  Hidden(DefPushButton("OK", IDOK, 130, 150, 40, 14)),
                  Hidden(PushButton("Cancel", IDCANCEL, 130, 150, 40, 14)),
              });
}

// Capture page, 170 units high: five drop lists, two check boxes, the file name field with its
// browse button, and the capture button. The field and freeze boxes, a tab control, a group box,
// and OK and Cancel are carried hidden.
DialogResource CaptureDialog() {
  using P = CapturePage;
  // The drop lists at x 90 with cx 110 end at 200 and keep their width. The file name edit ends at
  // 211 and grows to 266, while the browse button at 216 moves to 286, so the 5-unit gap between
  // them stays. Convert Aspect starts disabled. The directory label uses SS_NOPREFIX, so an
  // ampersand in a path is shown as typed.
  return Page(P::kTemplate, P::kTitle, 170,
              {
                  LText("Capture From:", IDC_STATIC, 15, 12, 70, 8),
                  ComboBox(P::kCaptureFrom, 90, 10, 110, 60, kDropList),
                  LText("Capture To:", IDC_STATIC, 15, 28, 70, 8),
                  ComboBox(P::kCaptureTo, 90, 26, 110, 80, kDropList),
                  LText("Capture Mode", IDC_STATIC, 15, 44, 70, 8),
                  ComboBox(P::kCaptureMode, 90, 42, 110, 40, kDropList),
                  LText("Capture Size", IDC_STATIC, 15, 60, 70, 8),
                  ComboBox(P::kCaptureSize, 90, 58, 110, 60, kDropList),
                  LText("JPEG Quality", IDC_STATIC, 15, 76, 70, 8),
                  ComboBox(P::kJpegQuality, 90, 74, 110, 50, kDropList),
                  CheckBox("Auto Increment", P::kAutoIncrement, 15, 94, 85, 10),
                  CheckBox("Convert Aspect", P::kAspectConvert, 110, 94, 85, 10, WS_DISABLED),
                  LText("FileName", P::kDirectory, 15, 112, 223, 8, SS_NOPREFIX),
                  EditText(P::kFileName, 15, 124, 196, 12, ES_AUTOHSCROLL),
                  PushButton("...", P::kBrowse, 216, 123, 22, 14),
                  PushButton("Capture", P::kCapture, 178, 148, 60, 14),
                  Hidden(AutoCheckBox("Field Capture", P::kFieldCapture, 15, 150, 70, 10)),
                  Hidden(AutoCheckBox("Field Freeze", P::kFieldFreeze, 90, 150, 70, 10)),
                  Hidden(Control("", P::kTabs, WC_TABCONTROLA, 0, 200, 2, 40, 8)),
                  Hidden(GroupBox("", IDC_STATIC, 7, 4, 238, 140)),
                  Hidden(DefPushButton("OK", IDOK, 130, 148, 40, 14)),
                  Hidden(PushButton("Cancel", IDCANCEL, 130, 148, 40, 14)),
              });
}

// Video processing page, 204 units high: the enable box, radio groups for mode, split mode, output
// 2 and export, three source lists, the export file button, and two sliders with three caption
// texts each.
DialogResource VideoProcessingDialog() {
  using P = VideoProcessingPage;
  // Each radio group begins with a WS_GROUP button, and the output 2 group starts disabled. The
  // output 2 box at 141 with cx 104 widens to 174, its buttons widen from 92 to 162, and the
  // export group at 183 moves to 253. The sliders grow from 238 to 308. The middle captions grow
  // from 166 to 236 and end at 279, and the right captions move from 210 to 280, ending at 315
  // with the slider.
  return Page(P::kTemplate, P::kTitle, 204,
              {
                  CheckBox("Enable", P::kEnable, 7, 4, 60, 10),
                  GroupBox("Vid Proc Mode", IDC_STATIC, 7, 18, 62, 50),
                  AutoRadioButton("Mix", P::kModeMix, 14, 30, 50, 10, WS_GROUP | WS_TABSTOP),
                  AutoRadioButton("Split", P::kModeSplit, 14, 42, 50, 10),
                  AutoRadioButton("Key", P::kModeKey, 14, 54, 50, 10),
                  GroupBox("Split Mode", IDC_STATIC, 74, 18, 62, 62),
                  AutoRadioButton("H Wipe", P::kHorizontalWipe, 81, 30, 50, 10, WS_GROUP | WS_TABSTOP),
                  AutoRadioButton("V Wipe", P::kVerticalWipe, 81, 42, 50, 10),
                  AutoRadioButton("H Slit", P::kHorizontalSlit, 81, 54, 50, 10),
                  AutoRadioButton("V Slit", P::kVerticalSlit, 81, 66, 50, 10),
                  GroupBox("Output 2", IDC_STATIC, 141, 18, 104, 50),
                  AutoRadioButton("Background Video", P::kOutput2Background, 148, 30, 92, 10,
                                  WS_GROUP | WS_TABSTOP | WS_DISABLED),
                  AutoRadioButton("Foreground Video", P::kOutput2Foreground, 148, 42, 92, 10, WS_DISABLED),
                  AutoRadioButton("Key Mix", P::kOutput2KeyMix, 148, 54, 92, 10, WS_DISABLED),
                  LText("Foreground Video", IDC_STATIC, 7, 90, 66, 8),
                  ComboBox(P::kForegroundVideo, 76, 88, 100, 100, kDropList),
                  LText("Foreground  Key", IDC_STATIC, 7, 106, 66, 8),
                  ComboBox(P::kForegroundKey, 76, 104, 100, 100, kDropList),
                  LText("Background Video", IDC_STATIC, 7, 122, 66, 8),
                  ComboBox(P::kBackgroundVideo, 76, 120, 100, 100, kDropList),
                  GroupBox("Export", IDC_STATIC, 183, 74, 62, 62),
                  RadioButton("Channel 1", P::kExportChannel1, 190, 86, 50, 10, WS_GROUP | WS_TABSTOP),
                  RadioButton("Channel 2", P::kExportChannel2, 190, 98, 50, 10),
                  PushButton("Select File", P::kExportFile, 190, 114, 50, 14),
                  // Each caption's words under the slider's ends and middle (the middle one grows with the
                  // slider, the right one moves with its end).
                  Control("", P::kSlider1, TRACKBAR_CLASSA, kTrackbar, 7, 142, 238, 16),
                  LText("", P::kSlider1CaptionLeft, 7, 160, 35, 8, SS_NOPREFIX),
                  CText("", P::kSlider1Caption, 43, 160, 166, 8, SS_NOPREFIX),
                  RText("", P::kSlider1CaptionRight, 210, 160, 35, 8, SS_NOPREFIX),
                  Control("", P::kSlider2, TRACKBAR_CLASSA, kTrackbar, 7, 172, 238, 16),
                  LText("", P::kSlider2CaptionLeft, 7, 190, 35, 8, SS_NOPREFIX),
                  CText("", P::kSlider2Caption, 43, 190, 166, 8, SS_NOPREFIX),
                  RText("", P::kSlider2CaptionRight, 210, 190, 35, 8, SS_NOPREFIX),
              });
}

// Output page, 178 units high: three groups of primary and secondary radio buttons with name
// labels (SDI output 1 also has dual link), then the analog format and black level lists, and a
// hidden Cancel button.
DialogResource OutputControlDialog() {
  using P = OutputControlPage;
  // Only labels that sit between two buttons of a group go through InGroup; the labels after the
  // secondary buttons of SDI output 2 and of the analog group are passed as they are. The name
  // labels at x 80 with cx 158 widen to 228, and the lists at x 66 keep their 120 and 70 widths.
  return Page(P::kTemplate, P::kTitle, 178,
              {
                  GroupBox("SDI Output 1", IDC_STATIC, 7, 4, 238, 50),
                  RadioButton("Primary", P::kSdi1Primary, 15, 16, 60, 10, WS_GROUP | WS_TABSTOP),
                  InGroup(LText("", P::kSdi1PrimaryName, 80, 17, 158, 8)),
                  RadioButton("Secondary", P::kSdi1Secondary, 15, 28, 60, 10),
                  InGroup(LText("", P::kSdi1SecondaryName, 80, 29, 158, 8)),
                  RadioButton("Dual Link", P::kSdi1DualLink, 15, 40, 60, 10),
                  GroupBox("SDI Output 2", IDC_STATIC, 7, 58, 238, 38),
                  RadioButton("Primary", P::kSdi2Primary, 15, 70, 60, 10, WS_GROUP | WS_TABSTOP),
                  InGroup(LText("", P::kSdi2PrimaryName, 80, 71, 158, 8)),
                  RadioButton("Secondary", P::kSdi2Secondary, 15, 82, 60, 10),
                  LText("", P::kSdi2SecondaryName, 80, 83, 158, 8),
                  GroupBox("Analog Output ", IDC_STATIC, 7, 100, 238, 38),
                  RadioButton("Primary", P::kAnalogPrimary, 15, 112, 60, 10, WS_GROUP | WS_TABSTOP),
                  InGroup(LText("", P::kAnalogPrimaryName, 80, 113, 158, 8)),
                  RadioButton("Secondary", P::kAnalogSecondary, 15, 124, 60, 10),
                  LText("", P::kAnalogSecondaryName, 80, 125, 158, 8),
                  LText("Analog Format", IDC_STATIC, 7, 146, 56, 8),
                  ComboBox(P::kAnalogFormat, 66, 144, 120, 80, kDropDown),
                  LText("Black Level", IDC_STATIC, 7, 162, 56, 8),
                  ComboBox(P::kBlackLevel, 66, 160, 70, 40, kDropDown),
                  Hidden(PushButton("Cancel", IDCANCEL, 190, 160, 48, 14)),
              });
}

// About page, 172 units high: the icon and title line, label and value pairs for the hardware,
// FPGA, driver and board details, and a line about dropping a bit file, with OK and Cancel carried
// hidden.
DialogResource AboutDialog() {
  using P = AboutPage;
  // The value texts at x 88 with cx 150 end at 238 and widen to 220. The bitfile value is 16 units
  // high where the others are 8, leaving room for two lines.
  return Page(P::kTemplate, P::kTitle, 172,
              {
                  Icon("#119", IDC_STATIC, 7, 6),
                  LText("", P::kTitleLine, 40, 12, 198, 8),
                  LText("Hardware Version:", IDC_STATIC, 7, 36, 76, 8),
                  LText("", P::kHardwareVersion, 88, 36, 150, 8),
                  LText("PCI FPGA Version:", IDC_STATIC, 7, 50, 76, 8),
                  LText("", P::kPciFpgaVersion, 88, 50, 150, 8),
                  Hidden(LText("Main FPGA Version:", IDC_STATIC, 7, 64, 76, 8)),
                  LText("", P::kMainFpgaVersion, 88, 64, 150, 8),
                  LText("Driver Version:", IDC_STATIC, 7, 78, 76, 8),
                  LText("", P::kDriverVersion, 88, 78, 150, 8),
                  LText("Board ID", IDC_STATIC, 7, 92, 76, 8),
                  LText("", P::kBoardId, 88, 92, 150, 8),
                  LText("Serial Number", IDC_STATIC, 7, 106, 76, 8),
                  LText("", P::kSerialNumber, 88, 106, 150, 8),
                  LText("Main FPGA bitfile:", IDC_STATIC, 7, 120, 76, 8),
                  LText("", P::kBitfile, 88, 120, 150, 16),
                  LText("Drop a .bit file on this page to program the board's FPGA.", IDC_STATIC, 7, 150, 238, 8),
                  Hidden(DefPushButton("OK", IDOK, 150, 150, 40, 14)),
                  Hidden(PushButton("Cancel", IDCANCEL, 196, 150, 40, 14)),
              });
}

// The tray menus: one popup "PlaceHolder" each, whose items the tray shows.
MenuResource TrayMenu(WORD id, std::vector<MenuItem> items) { return {id, {{"PlaceHolder", 0, 0, std::move(items)}}}; }

// The separator entry shared by all three menus: no text, command 0, the MF_SEPARATOR flag, and no
// sub-items.
const MenuItem kSeparator{"", 0, MF_SEPARATOR, {}};

// A blue tile with a white "P", drawn at 32 x 32 and scaled by the platform to the size asked for.
ImageResource PanelIcon() {
  // The pixels are 32-bit colours kept row by row in image.argb, kSize * kSize of them.
  constexpr int kSize = 32;
  ImageResource image;
  image.name = kPanelIcon;
  image.kind = ImageResource::kIcon;
  image.width = image.height = kSize;
  // Starting at 0 makes every pixel fully transparent, so the 2-pixel border left around the tile
  // shows through.
  image.argb.assign(kSize * kSize, 0x00000000);
  // Fills the half-open rectangle x0 <= x < x1, y0 <= y < y1 at index y * 32 + x; callers must
  // keep the corners within 0 to 32.
  auto fill = [&](int x0, int y0, int x1, int y1, uint32_t colour) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) image.argb[static_cast<size_t>(y * kSize + x)] = colour;
    }
  };
  // The tile covers pixels 2 to 29 in each direction, 28 x 28, with alpha 0xFF; the letter strokes
  // are then drawn over it in opaque white, the stem spanning x 10 to 13 and y 7 to 25.
  fill(2, 2, 30, 30, 0xFF1F5FAF);
  fill(10, 7, 14, 26, 0xFFFFFFFF);  // stem
  // The bowl's pieces overlap the stem and each other; drawing the same white twice changes
  // nothing, so their order does not matter.
  fill(10, 7, 21, 11, 0xFFFFFFFF);  // top of the bowl
  fill(20, 9, 24, 17, 0xFFFFFFFF);  // right of the bowl
  fill(10, 16, 21, 20, 0xFFFFFFFF);  // bottom of the bowl
  return image;
}

// Every builder above runs once, while this file's statics are initialized, and the finished
// templates live here for the whole run. After their first entries the three tray menus share the
// same commands: the first-generation menu opens with Video Processing, the second-generation menu
// with Output, and the analog menu with neither.
const ResourceTable kTable = {
    .dialogs = {VideoSettingsDialog(), WindowsMediaDialog(), TestPatternDialog(), CaptureDialog(),
                VideoProcessingDialog(), OutputControlDialog(), AboutDialog()},
    .menus = {TrayMenu(kTrayMenu, {{"Video Processing", kCmdVideoProcessing},
                                   {"Capture", kCmdCapture},
                                   {"Test Patterns", kCmdTestPatterns},
                                   {"Windows Media Prefs", kCmdWindowsMedia},
                                   {"Video Settings", kCmdVideoSettings},
                                   kSeparator,
                                   {"About", kCmdAbout},
                                   kSeparator,
                                   {"Exit", kCmdExit}}),
              TrayMenu(kTrayMenuSecondGeneration, {{"Output", kCmdOutputControl},
                                                   {"Capture", kCmdCapture},
                                                   {"Test Patterns", kCmdTestPatterns},
                                                   {"Windows Media Prefs", kCmdWindowsMedia},
                                                   {"Video Settings", kCmdVideoSettings},
                                                   kSeparator,
                                                   {"About", kCmdAbout},
                                                   kSeparator,
                                                   {"Exit", kCmdExit}}),
              TrayMenu(kTrayMenuAnalog, {{"Capture", kCmdCapture},
                                         {"Test Patterns", kCmdTestPatterns},
                                         {"Windows Media Prefs", kCmdWindowsMedia},
                                         {"Video Settings", kCmdVideoSettings},
                                         kSeparator,
                                         {"About", kCmdAbout},
                                         kSeparator,
                                         {"Exit", kCmdExit}})},
    .images = {PanelIcon()},
};

// Must stay below kTable: namespace-scope objects of one file are initialized in order, so moving
// this line up would hand the constructor an unbuilt table.
const ModuleResources kRegistered(kTable);

}  // namespace

// The instance handle that kRegistered supplies for the registered table.
HINSTANCE PanelModule() { return kRegistered.Instance(); }
// The same table kRegistered was built from, for code that reads the templates directly.
const ryx::user::ResourceTable& PanelResources() { return kTable; }
