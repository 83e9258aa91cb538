// The exit signal: closing it, once, ends the process in an orderly way. Safe for concurrent use.
#pragma once

namespace quillon {

// Closes the signal; every call after the first does nothing.
void closeExitSignal();

// Blocks until the signal is closed.
void waitExitSignal();

// Whether the signal has been closed.
bool exitSignalClosed();

}  // namespace quillon
