#pragma once

#include <QProcessEnvironment>
#include <vector>

// Qt's event loop on Linux runs on GLib by default, whose wake-ups cost a system call for every event
// posted from one thread to another. A download hands each piece its TLS layer decrypts (4 KiB) from
// Qt's network thread to the reply's thread, and those wake-ups come to about a tenth of a download's
// processor time; Qt's own event loop wakes a thread once for a burst of events. The launcher asks
// for it (QT_NO_GLIB) before Qt makes its first event loop. The variable is the launcher's business
// alone: what the launcher starts (the game, the server, a new launcher) gets the environment the
// launcher has, without it unless the user had set it.
//
//     LauncherEnvironment::useQtsOwnEventLoop();            // first thing in main, one thread running
//     posix_spawn(..., LauncherEnvironment::forChildren().data());
namespace LauncherEnvironment
{
void useQtsOwnEventLoop();
// The environment as a NULL-terminated list of "NAME=value" entries, viewing the process's own:
// valid until the environment changes.
std::vector<char*> forChildren();
QProcessEnvironment processEnvironmentForChildren();
} // namespace LauncherEnvironment
