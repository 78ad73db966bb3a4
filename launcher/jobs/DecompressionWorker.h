#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class QObject;

// How the decompression of one blob file ended.
struct FileDecompressionOutcome
{
    enum Result
    {
        Done,
        InvalidFrame,
        WrongDigest,
        ReadFailed,
        WriteFailed,
        Cancelled
    } result = Done;
    QString detail; // strerror of a failed read or write, or what is wrong with the frames
};

// One thread that decompresses zstd blobs from files into files, one after another in the order they were queued,
// taking the BLAKE3 digest of what comes out. Any number of files waiting for it take a queue entry each, not a
// thread: the worker alone holds a decompression context and its buffers, and files decompressed one at a time go as
// fast as the disk takes their bytes.
//
// Used from one thread, its owner's. The thread starts with the first file queued and ends with stop() or with the
// worker; a file queued after stop() starts it again.
class DecompressionWorker
{
public:
    // The ticket of the file that ended and how it ended.
    using Done = std::function<void(quint64 ticket, const FileDecompressionOutcome& outcome)>;

    DecompressionWorker() = default;
    // Stops: no file is left running or queued.
    ~DecompressionWorker();
    DecompressionWorker(const DecompressionWorker&) = delete;
    DecompressionWorker& operator=(const DecompressionWorker&) = delete;

    // Queues the decompression of the blob read from descriptor in into descriptor out, whose contents must have the
    // BLAKE3 digest expectedDigest; a frame may ask for a window of at most 2^maxWindowLog bytes. Both descriptors
    // are the worker's from here on, and it closes them. Every byte is on disk when the outcome is Done. The outcome
    // is called on receiver's thread, from its event loop, unless the file is cancelled first or receiver goes.
    // Returns the file's ticket (never 0), or 0 with *error saying why when the thread can't be started; the
    // descriptors are closed then too.
    quint64 queue(int in, int out, int maxWindowLog, QByteArray expectedDigest, QObject* receiver, Done done,
                  QString* error);
    // The file's decompression ends without an outcome: taken from the queue, or, when it is running, stopped
    // within a read of its blob and waited for. Its descriptors are closed when this returns.
    void cancel(quint64 ticket);
    // Every file ends as cancel() ends it, and the thread ends.
    void stop();

private:
    struct File
    {
        quint64 ticket = 0;
        int in = -1;
        int out = -1;
        int maxWindowLog = 0;
        QByteArray expectedDigest;
        QObject* receiver = nullptr;
        Done done;
    };

    void run();
    FileDecompressionOutcome decompress(File& file, char* inBuffer, char* outBuffer);

    std::mutex mutex;
    std::condition_variable wake; // a file was queued, or the thread is to end
    std::condition_variable idle; // the running file has ended
    std::deque<File> queued;
    quint64 runningTicket = 0; // the file the thread is decompressing, 0 for none
    std::atomic<bool> cancelRunning{false};
    bool stopping = false;
    quint64 lastTicket = 0;
    std::thread thread;
};
