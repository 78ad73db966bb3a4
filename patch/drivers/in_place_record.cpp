/*
 * Writes, reads and checks the record an in-place run keeps beside R. The record is a mark line,
 * then the boot id, the old tree's device, inode and owner, and the diff's digest, followed by
 * appended "new" and "opened" lines. Each part goes out in a single write, so a kill leaves a line
 * whole or absent. Records of earlier builds, with their own mark and a size-and-hash diff
 * identity, are still read. TInPlaceRecordedNames then uses a parsed record to tell whether an
 * entry seen at a name is the old tree, the old tree set aside, or the new tree, comparing devices
 * only when that is sound.
 */
#include "patch/drivers/in_place_record.h"

#include "patch/core/dpatch_log.h"
#include "patch/drivers/in_place_owners.h"
#include "patch/os/file_services.h"

#include <blake3.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Both marks are 27 bytes and differ only in the digit, so one markLength serves both.
const char kRecordMark[] = "dirpatch in-place record 2\n";
// The mark of the records of earlier builds: the diff named by its size and ends, no boot, no new tree.
const char kFirstRecordMark[] = "dirpatch in-place record 1\n";
// How much of each end of the diff the earlier builds' identity reads.
const dpatch_StreamPos_t kFirstIdentityPiece = 1024 * 1024;
// A record may note many opened folders; a longer one is none of this patcher's, and a run notes no folder
// that would make its record that long (the line of the new tree always has its room).
const size_t kRecordMaxSize = 16 * 1024 * 1024;
// A "new" line is at most "new " plus two 20-digit numbers and a newline, 46 bytes, so 64 always
// leaves it room.
const size_t kNewLineRoom = 64;

// The path of an opened line: '%' and the bytes outside '!' to '~' as %XX, R itself as ".".
std::string escapePath(const std::string& path)
{
    // unescapePath turns "." back into the empty path, so the root and a folder literally named
    // "." can't be confused.
    if (path.empty())
        return ".";
    static const char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char c : path) {
        // For example, "a b%" becomes "a%20b%25", and a byte 0xC3 becomes "%C3"; the text never
        // holds a space, so it can end a space-separated line.
        if (c > ' ' && c < 0x7f && c != '%') {
            text += (char)c;
        } else {
            text += '%';
            text += kHex[c >> 4];
            text += kHex[c & 15];
        }
    }
    return text;
}

// Only the uppercase digits that kHex writes are accepted; "%c3" is rejected.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path below R that escapePath wrote; none that leads out of R or isn't the form it writes.
BOOL unescapePath(const std::string& text, std::string* out)
{
    out->clear();
    if (text == ".")
        return 1;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = (unsigned char)text[i];
        // A raw byte that escapePath would have escaped means the text is not its form.
        if (c <= ' ' || c >= 0x7f)
            return 0;
        if (c != '%') {
            *out += (char)c;
            continue;
        }
        // Both digits must be present ("%4" at the end fails), and "%00" is refused, since a NUL
        // would cut the path short.
        const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(text[i + 2]) : -1;
        if (low < 0 || high * 16 + low == 0)
            return 0;
        *out += (char)(high * 16 + low);
        i += 2;
    }
    // Wrapping in slashes checks every component alike. "a/../b" gives "/a/../b/"; an empty
    // component or a leading or trailing slash gives "//"; "./x" gives "/./x/". All of these are
    // refused.
    const std::string wrapped = "/" + *out + "/";
    return !out->empty() && wrapped.find("//") == std::string::npos && wrapped.find("/./") == std::string::npos &&
           wrapped.find("/../") == std::string::npos;
}

BOOL parseOpenedLine(const std::string& line, TInPlaceOpenedFolder* out)
{
    unsigned int mode = 0;
    int used = 0;
    // The %n stores the offset past the space after the mode, where the escaped path starts; a
    // mode above 07777 is refused.
    if (sscanf(line.c_str(), "opened %llu %llu %o %n", &out->identity.device, &out->identity.inode, &mode, &used) !=
            3 ||
        used == 0 || mode > 07777)
        return 0;
    out->mode = (mode_t)mode;
    return unescapePath(line.substr((size_t)used), &out->path);
}

BOOL parseNewLine(const std::string& line, TInPlaceRecord* out)
{
    int used = 0;
    // The line must end right after the inode; any trailing text rejects it.
    return sscanf(line.c_str(), "new %llu %llu%n", &out->fresh.device, &out->fresh.inode, &used) == 2 &&
           (size_t)used == line.size();
}

// The fields after the mark of a record of this build; anything out of its strict form is no record.
BOOL parseRecord(const char* text, TInPlaceRecord* out)
{
    char boot[40] = {0};
    char digest[72] = {0};
    unsigned long long device = 0;
    unsigned long long inode = 0;
    unsigned long long owner = 0;
    int used = 0;
    // A scanf "\n" matches any run of whitespace, including none, so text[used - 1] must be a
    // newline for the header to have ended one. The boot field takes at most 36 characters, and
    // the digest must be exactly 64.
    if (sscanf(text, "boot %36[-0-9a-f]\nold %llu %llu %llu\ndiff blake3 %64[0-9a-f]\n%n", boot, &device, &inode,
               &owner, digest, &used) != 5 ||
        used == 0 || strlen(digest) != 64 || text[used - 1] != '\n')
        return 0;
    // the appended lines, each whole
    for (const char* rest = text + used; *rest != '\0';) {
        const char* end = strchr(rest, '\n');
        if (!end)
            return 0;
        const std::string line(rest, end);
        rest = end + 1;
        // At most one "new" line is allowed, and any other line must be an "opened" line; either
        // failure rejects the record.
        if (line.compare(0, 4, "new ") == 0) {
            if (out->hasNew || !parseNewLine(line, out))
                return 0;
            out->hasNew = 1;
        } else {
            TInPlaceOpenedFolder folder;
            if (line.compare(0, 7, "opened ") != 0 || !parseOpenedLine(line, &folder))
                return 0;
            out->opened.push_back(folder);
        }
    }
    // The header fields are stored only once every appended line has parsed.
    out->boot = boot;
    out->old.device = device;
    out->old.inode = inode;
    out->oldOwner = owner;
    // The digest is kept in the "blake3 <hex>" form that inPlaceRecord_digestDiff writes.
    out->diff = std::string("blake3 ") + digest;
    out->version = 2;
    return 1;
}

BOOL parseFirstRecord(const char* text, TInPlaceRecord* out)
{
    char hash[64] = {0};
    unsigned long long size = 0;
    // A version 1 record has no boot, owner or appended lines; %63s fits the 64-byte buffer.
    if (sscanf(text, "old %llu %llu\ndiff %llu %63s", &out->old.device, &out->old.inode, &size, hash) != 4)
        return 0;
    char diff[128];
    // The earlier builds' identity is rebuilt as "size hash", the form
    // inPlaceRecord_identifyDiffAsEarlierBuilds prints.
    snprintf(diff, sizeof(diff), "%llu %s", size, hash);
    out->diff = diff;
    out->version = 1;
    return 1;
}

// Appends line to the record open at fd in one write, so that a kill leaves it whole or not there at all.
BOOL appendLine(int fd, const char* path, const std::string& line)
{
    // A missing fd counts as a failed write; a short write sets no errno, so ENOSPC is reported.
    const ssize_t written = fd >= 0 ? write(fd, line.data(), line.size()) : -1;
    if (written == (ssize_t)line.size())
        return 1;
    dpatch_printOsError("can't write", path, 0, written < 0 ? errno : ENOSPC);
    return 0;
}

BOOL isIdentity(const struct stat& info, const TInPlaceIdentity& id, BOOL compareDevice)
{
    // Without compareDevice, only the inode is compared.
    return (unsigned long long)info.st_ino == id.inode &&
           (!compareDevice || (unsigned long long)info.st_dev == id.device);
}
} // namespace

// Returns 0 when nothing is at path and -1 when the record is refused or unreadable. Otherwise it
// returns 1, with out's fields filled only where the text parsed as a record.
int inPlaceRecord_read(const char* path, TInPlaceRecord* out)
{
    // by its name beside R, in a parent folder no other user may change, never through a link
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        if (errno == ELOOP)
            inPlace_refuse("not a record of this patcher, in the way:", path);
        else
            dpatch_printOsError("can't read", path, 0, errno);
        return -1;
    }
    struct stat info;
    // Only a regular file owned by the effective user is taken; anything else is reported as in
    // the way.
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        close(fd);
        inPlace_refuse("not a record of this patcher, in the way:", path);
        return -1;
    }
    out->file.device = (unsigned long long)info.st_dev;
    out->file.inode = (unsigned long long)info.st_ino;
    std::string text;
    char buf[4096];
    // Reading stops at end of file, on an error, or once kRecordMaxSize bytes are in.
    while (text.size() < kRecordMaxSize) {
        const ssize_t got = read(fd, buf, sizeof(buf));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        text.append(buf, (size_t)got);
    }
    close(fd);
    const size_t length = text.size();
    out->isEmpty = length == 0;
    // A text that is too long or holds a NUL byte (strlen stops short) still returns 1, with
    // nothing parsed, so it is left as no record of this patcher.
    if (length >= kRecordMaxSize || strlen(text.c_str()) != length)
        return 1;
    const size_t markLength = sizeof(kRecordMark) - 1;
    if (length >= markLength && memcmp(text.c_str(), kRecordMark, markLength) == 0)
        parseRecord(text.c_str() + markLength, out);
    else if (length >= markLength && memcmp(text.c_str(), kFirstRecordMark, markLength) == 0)
        parseFirstRecord(text.c_str() + markLength, out);
    return 1;
}

BOOL inPlaceRecord_remove(const char* path, const TInPlaceIdentity& file)
{
    const TInPlaceLook seen = inPlace_look(path);
    if (seen.kind == 0)
        return 1;
    // Only a regular file of this user that has the noted device and inode is removed; any other
    // entry at path is refused.
    if (seen.kind != 2 || !S_ISREG(seen.info.st_mode) || seen.info.st_uid != geteuid() ||
        !isIdentity(seen.info, file, 1)) {
        inPlace_refuseInTheWay(path);
        return 0;
    }
    // An entry gone between the look and the unlink counts as removed.
    if (unlink(path) == 0 || errno == ENOENT)
        return 1;
    dpatch_printOsError("can't remove", path, 0, errno);
    return 0;
}

BOOL inPlaceRecord_create(const char* path, const char* bootId, dev_t oldDevice, ino_t oldInode, uid_t oldOwner,
                          const char* diffIdentity, int* out_fd)
{
    char text[512];
    const int length = snprintf(text, sizeof(text), "%sboot %s\nold %llu %llu %llu\ndiff %s\n", kRecordMark, bootId,
                                (unsigned long long)oldDevice, (unsigned long long)oldInode,
                                (unsigned long long)oldOwner, diffIdentity);
    // by its name beside R, made afresh: whatever stands there, a link included, fails the making
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        dpatch_printOsError("can't create", path, 0, errno);
        return 0;
    }
    // one write: a kill can't leave half a record
    const ssize_t written = write(fd, text, (size_t)length);
    if (written != length) {
        dpatch_printOsError("can't write", path, 0, written < 0 ? errno : ENOSPC);
        close(fd);
        // A partly written record is removed, so none is left that a later run would misread.
        unlink(path);
        return 0;
    }
    *out_fd = fd;
    return 1;
}

BOOL inPlaceRecord_noteNewTree(int fd, const char* path, dev_t newDevice, ino_t newInode)
{
    char text[128];
    snprintf(text, sizeof(text), "new %llu %llu\n", (unsigned long long)newDevice, (unsigned long long)newInode);
    return appendLine(fd, path, text);
}

BOOL inPlaceRecord_noteOpenedFolder(int fd, const char* path, const TInPlaceOpenedFolder& folder)
{
    char fields[128];
    snprintf(fields, sizeof(fields), "opened %llu %llu %04o ", folder.identity.device, folder.identity.inode,
             (unsigned int)folder.mode);
    const std::string line = fields + escapePath(folder.path) + "\n";
    // Every write lands at the descriptor's offset, so the offset is the record's size so far.
    // Refusing once the size would reach the limit, less kNewLineRoom, keeps room for the "new"
    // line.
    const off_t end = fd >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    if (end >= 0 && (size_t)end + line.size() + kNewLineRoom >= kRecordMaxSize) {
        dpatch_printOsError("can't write", path, 0, EFBIG);
        return 0;
    }
    return appendLine(fd, path, line);
}

TInPlaceRecordedNames::TInPlaceRecordedNames(const TInPlaceRecord& record, const char* bootId)
    : record(record), compareDevice(record.version < 2 || (record.boot == bootId && strcmp(bootId, "-") != 0))
{}

bool TInPlaceRecordedNames::isOld(const TInPlaceLook& seen) const
{
    return seen.kind == 1 && isIdentity(seen.info, record.old, compareDevice);
}

bool TInPlaceRecordedNames::isAside(const TInPlaceLook& seen) const
{
    // Set aside means the old tree's identity and, for version 2, its noted owner too.
    return isOld(seen) && (record.version < 2 || (unsigned long long)seen.info.st_uid == record.oldOwner);
}

bool TInPlaceRecordedNames::isNew(const TInPlaceLook& seen) const
{
    if (seen.kind != 1 || !inPlace_mayOwnNewTree(seen.info.st_uid, (uid_t)record.oldOwner))
        return false;
    // With a noted "new" line, the identity must match it; without one, anything that is not the
    // old tree counts as new.
    return record.hasNew ? isIdentity(seen.info, record.fresh, compareDevice) : !isOld(seen);
}

BOOL inPlaceRecord_digestDiff(const char* diffFile, dpatch_StreamPos_t offset, dpatch_StreamPos_t size, char* out,
                              size_t outSize)
{
    const int fd = open(diffFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat info;
    if (fstat(fd, &info) != 0) {
        close(fd);
        return 0;
    }
    // An offset of 0 digests the whole file, whatever size is passed.
    if (offset == 0)
        size = (dpatch_StreamPos_t)info.st_size;
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    static unsigned char buf[256 * 1024];
    BOOL result = 1;
    for (dpatch_StreamPos_t pos = 0; result && pos < size;) {
        const size_t want = size - pos < sizeof(buf) ? (size_t)(size - pos) : sizeof(buf);
        // Reads use pread at offset plus pos and retry on EINTR; a file ending before size fails.
        const ssize_t got = pread(fd, buf, want, (off_t)(offset + pos));
        if (got <= 0) {
            if (got < 0 && errno == EINTR)
                continue;
            result = 0;
            break;
        }
        blake3_hasher_update(&hasher, buf, (size_t)got);
        pos += (dpatch_StreamPos_t)got;
    }
    close(fd);
    uint8_t digest[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&hasher, digest, sizeof(digest));
    // The output is "blake3 " plus 64 hex digits, 71 characters, so outSize must be at least 72.
    // The digest is written even when a read failed; the return value tells.
    int length = snprintf(out, outSize, "blake3 ");
    for (size_t i = 0; i < sizeof(digest) && length > 0 && (size_t)length < outSize; ++i)
        length += snprintf(out + length, outSize - (size_t)length, "%02x", digest[i]);
    return result;
}

BOOL inPlaceRecord_identifyDiffAsEarlierBuilds(const char* diffFile, dpatch_StreamPos_t offset, dpatch_StreamPos_t size,
                                               char* out, size_t outSize)
{
    FILE* file = fopen(diffFile, "rb");
    if (!file)
        return 0;
    if (offset == 0) {
        if (fseeko(file, 0, SEEK_END) != 0) {
            fclose(file);
            return 0;
        }
        size = (dpatch_StreamPos_t)ftello(file);
    }
    uint64_t hash = 1469598103934665603ull;
    const auto mix = [&hash](const unsigned char* data, size_t length) {
        for (size_t i = 0; i < length; ++i)
            hash = (hash ^ data[i]) * 1099511628211ull;
    };
    // For a 3 MiB diff, [0, 1 MiB) and [2 MiB, 3 MiB) are hashed. At 1.5 MiB the second part
    // starts at max(0.5, 1) = 1 MiB, so no byte is hashed twice. Below 1 MiB the second part is
    // empty.
    const dpatch_StreamPos_t firstEnd = size < kFirstIdentityPiece ? size : kFirstIdentityPiece;
    const dpatch_StreamPos_t lastBegin = size > kFirstIdentityPiece ? size - kFirstIdentityPiece : firstEnd;
    static unsigned char buf[64 * 1024];
    BOOL result = 1;
    for (int part = 0; part < 2 && result; ++part) {
        dpatch_StreamPos_t pos = part == 0 ? 0 : (lastBegin > firstEnd ? lastBegin : firstEnd);
        const dpatch_StreamPos_t end = part == 0 ? firstEnd : size;
        if (fseeko(file, (off_t)(offset + pos), SEEK_SET) != 0)
            result = 0;
        while (result && pos < end) {
            const size_t want = end - pos < sizeof(buf) ? (size_t)(end - pos) : sizeof(buf);
            // A short read fails the identity.
            if (fread(buf, 1, want, file) != want)
                result = 0;
            mix(buf, want);
            pos += want;
        }
    }
    fclose(file);
    // The identity is the diff's size and the 64-bit hash as 16 hex digits.
    snprintf(out, outSize, "%llu %016llx", (unsigned long long)size, (unsigned long long)hash);
    return result;
}

void inPlaceRecord_readBootId(char* out, size_t outSize)
{
    // "-" stays when the boot id is unreadable, empty, too long for out, or has characters other
    // than lowercase hex and dashes.
    snprintf(out, outSize, "-");
    FILE* file = fopen("/proc/sys/kernel/random/boot_id", "rb");
    if (!file)
        return;
    char text[64] = {0};
    if (fgets(text, sizeof(text), file)) {
        text[strcspn(text, "\n")] = '\0';
        if (text[0] != '\0' && strlen(text) < outSize && strspn(text, "0123456789abcdef-") == strlen(text))
            snprintf(out, outSize, "%s", text);
    }
    fclose(file);
}
