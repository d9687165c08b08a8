#pragma once

#include <QWidget>
#include <functional>

// Runs `callback` once, on the event loop, after `window` has been exposed and drawn for the first time
// ("post-frame callback"). Calling it again from inside the callback gives "one frame later".
void afterFirstFrame(QWidget* window, std::function<void()> callback);

// Prints "mirelo-first-frame-epoch-ns <ns since the epoch>" on stdout once `window` has drawn its first frame: the
// start-up benchmarks and tests read it.
void traceFirstFrame(QWidget* window);
