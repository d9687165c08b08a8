#pragma once

// SIGTERM and SIGINT (a session ending, `kill`, Ctrl+C in a terminal) end the process through the application's
// normal quit, so everything that runs at quit runs then too: the native host hands the clipboard it still
// serves to the clipboard manager. The signal only wakes the event loop; a second one, while the quit is under
// way, ends the process at once as before. Does nothing on Windows, where these signals do not end a GUI
// process.

// Call once, after the QCoreApplication exists.
void quitOnTerminationSignals();
