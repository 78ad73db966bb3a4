#pragma once

#include <QString>
#include <QStringList>

// Whether the other user a test runs a program as (uid 65534, through a setpriv prefix) can reach the
// temporary folder the test makes its trees in. A TMPDIR that only its owner may enter (mode 0700, as
// per-user temporary folders are) hides every tree there from that user, and its runs would fail for
// that alone:
//
//     const QString why = otherUserCantReachTemporaryFolder(prefix);
//     if (!why.isEmpty())
//         QSKIP(qPrintable(why));
//
// An empty text when the user may search every folder down to the temporary folder, else why not. The
// answer comes from the user itself (a run of test -x under the prefix), so ACLs and groups count as the
// kernel counts them; it is asked once per prefix and kept for the process.
QString otherUserCantReachTemporaryFolder(const QStringList& userPrefix);
