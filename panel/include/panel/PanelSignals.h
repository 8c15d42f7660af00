// How the panel ends on a signal: SIGINT, SIGTERM and SIGHUP (a Ctrl-C, a logout, a closed terminal) end it as
// "Exit" does, whatever box or page is open; a second one ends it at once.
#pragma once

// Blocks the three signals in the calling thread, and so in every thread started after, and starts the thread
// that takes them. Call first thing, from the thread that will run the message loop. On a signal any question
// box, file dialog, menu or sheet closes as if cancelled, a wait for another process's lock on the registry
// ends, and the main window is closed as "Exit" closes it (before it exists, the message loop ends).
void EndOnTerminationSignals();
