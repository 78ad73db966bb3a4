/*
 * Sets QT_NO_GLIB=1 for this process unless the environment already has it, and records whether it
 * did; both builders of the children's environment drop that variable only when this process added
 * it, so a value inherited from outside is passed on. Call useQtsOwnEventLoop first, or nothing is
 * dropped.
 */
#include "LauncherEnvironment.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace
{
const char* const variable = "QT_NO_GLIB";
bool added = false;
} // namespace

void LauncherEnvironment::useQtsOwnEventLoop()
{
    if (std::getenv(variable) != nullptr)
        return;
    added = setenv(variable, "1", 0) == 0;
}

std::vector<char*> LauncherEnvironment::forChildren()
{
    std::vector<char*> entries;
    const size_t length = std::strlen(variable);
    for (char** entry = environ; *entry != nullptr; ++entry) {
        // The '=' check keeps variables whose names merely begin with QT_NO_GLIB.
        if (added && std::strncmp(*entry, variable, length) == 0 && (*entry)[length] == '=')
            continue;
        entries.push_back(*entry);
    }
    // The terminating null makes the list usable as an exec-style envp.
    entries.push_back(nullptr);
    return entries;
}

QProcessEnvironment LauncherEnvironment::processEnvironmentForChildren()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (added)
        environment.remove(QString::fromLatin1(variable));
    return environment;
}
