#pragma once

#include <QString>
#include <functional>

// Work the run hands to a thread of its own because nothing after it needs it done (the removal of the
// previous install, beside the rehash and the launch), and that the process waits for before it ends:
// main waits once the event loop has returned, the launch of the dedicated server before it replaces
// the process.
namespace BackgroundWork
{
// Runs work on a new thread. False, with the line "Couldn't start a thread for <what>.", when the system
// refuses one: the caller then does the work itself.
bool start(std::function<void()> work, const QString& what);

// Returns once every work started has ended.
void waitForAll();
} // namespace BackgroundWork
