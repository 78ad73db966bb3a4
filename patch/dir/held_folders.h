#pragma once
// The folders of one tree, reached from a descriptor of its root one name at a time and never through a
// symbolic link (each opened with O_NOFOLLOW relative to the one above it). What is looked at, linked, read or
// made through them stays in the tree even while another user renames folders of theirs in it or puts links in
// their place: a folder renamed after it was opened is still the folder that was opened, and a link where a
// folder was fails the opening (ELOOP or ENOTDIR).
//
// The folders are held as a chain, the root's first entry down to the folder asked for last; asking for another
// folder keeps what the two share and opens the rest, so a walk in path order opens each folder about once, and
// no more descriptors are held than the deepest path has folders. They are opened with O_PATH: the calls that
// take a folder's descriptor (fstatat, openat, linkat, mkdirat) need only search permission on it, as a path
// would.

#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

class HeldFolders
{
public:
    HeldFolders() = default;
    ~HeldFolders() { close(); }
    HeldFolders(const HeldFolders&) = delete;
    HeldFolders& operator=(const HeldFolders&) = delete;

    // Opens the folder at path as the root, the path's last component not followed when it is a link; with
    // expected, only the folder of that device and inode (ESTALE when it is another). false with errno set.
    bool openRoot(const char* path, const struct stat* expected = nullptr);
    bool isOpen() const { return root >= 0; }
    // The descriptor of the folder rel below the root: "" for the root, else names joined by '/', a trailing
    // '/' allowed. Valid until another folder is asked for or the root closed; -1 with errno set (EINVAL for
    // an empty, "." or ".." component).
    int folder(std::string_view rel);
    // The folder that holds the entry at rel (a path below the root, a trailing '/' allowed), as folder()
    // answers it, and the entry's name in *out_name.
    int folderOf(std::string_view rel, std::string* out_name);
    void close();

private:
    struct Held
    {
        std::string name;
        int fd;
    };
    void closeFrom(size_t depth);

    int root = -1;
    std::vector<Held> chain; // the folders of the last folder asked for, the root's entry first
};
