#include "updater/ServerFormats.h"
#include "updater/Updater.h"

QJsonObject Updater::findPatchTreeNode(QString version)
{
    // The records know which versions have a node; a node itself is taken from the objects.
    if (manifestRecords) {
        if (!manifestRecords->nodeVersions.contains(version))
            return {};
        takeManifestObjects();
    }
    return ::findPatchTreeNode(branchManifest, version);
}
