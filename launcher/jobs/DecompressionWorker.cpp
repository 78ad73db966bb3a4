#include "DecompressionWorker.h"

#include <QMetaObject>
#include <QObject>
#include <blake3.h>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <system_error>
#include <unistd.h>
#include <zstd.h>

namespace
{
// What one read of a blob and one step of its decompression take at most.
constexpr size_t bufferSize = size_t(1) << 20;

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

FileDecompressionOutcome failure(FileDecompressionOutcome::Result result, QString detail)
{
    FileDecompressionOutcome outcome;
    outcome.result = result;
    outcome.detail = std::move(detail);
    return outcome;
}

void closeFiles(int in, int out)
{
    ::close(in);
    ::close(out);
}
} // namespace

DecompressionWorker::~DecompressionWorker()
{
    stop();
}

quint64 DecompressionWorker::queue(int in, int out, int maxWindowLog, QByteArray expectedDigest, QObject* receiver,
                                   Done done, QString* error)
{
    std::lock_guard lock(mutex);
    if (!thread.joinable()) {
        // A system short of threads (or of address space for one more stack) refuses it: the file fails
        // instead of waiting for a thread that never comes.
        try {
            thread = std::thread(&DecompressionWorker::run, this);
        } catch (const std::system_error& e) {
            closeFiles(in, out);
            *error = QString::fromLocal8Bit(std::strerror(e.code().value()));
            return 0;
        }
    }
    File file;
    file.ticket = ++lastTicket;
    file.in = in;
    file.out = out;
    file.maxWindowLog = maxWindowLog;
    file.expectedDigest = std::move(expectedDigest);
    file.receiver = receiver;
    file.done = std::move(done);
    queued.push_back(std::move(file));
    wake.notify_one();
    return lastTicket;
}

void DecompressionWorker::cancel(quint64 ticket)
{
    std::unique_lock lock(mutex);
    for (auto it = queued.begin(); it != queued.end(); ++it) {
        if (it->ticket == ticket) {
            closeFiles(it->in, it->out);
            queued.erase(it);
            return;
        }
    }
    if (runningTicket != ticket)
        return;
    cancelRunning = true;
    idle.wait(lock, [&] { return runningTicket != ticket; });
}

void DecompressionWorker::stop()
{
    {
        std::lock_guard lock(mutex);
        for (const File& file : queued)
            closeFiles(file.in, file.out);
        queued.clear();
        if (runningTicket != 0)
            cancelRunning = true;
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable())
        thread.join();
    std::lock_guard lock(mutex);
    stopping = false;
}

void DecompressionWorker::run()
{
    // The worker's buffers serve every file it decompresses.
    const std::unique_ptr<char[]> inBuffer(new (std::nothrow) char[bufferSize]);
    const std::unique_ptr<char[]> outBuffer(new (std::nothrow) char[bufferSize]);
    for (;;) {
        File file;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !queued.empty(); });
            if (stopping)
                return;
            file = std::move(queued.front());
            queued.pop_front();
            runningTicket = file.ticket;
            cancelRunning = false;
        }

        FileDecompressionOutcome outcome;
        if (inBuffer && outBuffer)
            outcome = decompress(file, inBuffer.get(), outBuffer.get());
        else
            outcome = failure(FileDecompressionOutcome::InvalidFrame, QStringLiteral("no memory to decompress in"));
        ::close(file.in);
        if (::close(file.out) != 0 && outcome.result == FileDecompressionOutcome::Done)
            outcome = failure(FileDecompressionOutcome::WriteFailed, QString::fromLocal8Bit(std::strerror(errno)));

        // The outcome is on its way before the file counts as ended, so a cancel() that returns has nothing
        // of this file left to come but an event its receiver ignores, or loses as it goes.
        if (!cancelRunning && outcome.result != FileDecompressionOutcome::Cancelled) {
            QMetaObject::invokeMethod(
                file.receiver, [done = std::move(file.done), ticket = file.ticket, outcome] { done(ticket, outcome); },
                Qt::QueuedConnection);
        }
        {
            std::lock_guard lock(mutex);
            runningTicket = 0;
        }
        idle.notify_all();
    }
}

// Decompresses every zstd frame of the blob into the file as a stream, taking the BLAKE3 digest of what comes out,
// so that neither the blob nor the file is ever held whole. An empty blob holds no frame and is invalid; a frame
// cut short is too.
FileDecompressionOutcome DecompressionWorker::decompress(File& file, char* inBuffer, char* outBuffer)
{
    const std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> context(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!context || ZSTD_isError(ZSTD_DCtx_setParameter(context.get(), ZSTD_d_windowLogMax, file.maxWindowLog)))
        return failure(FileDecompressionOutcome::InvalidFrame, QStringLiteral("no decompression context"));
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);

    bool anyInput = false;
    size_t pending = 1; // what ZSTD_decompressStream last returned: 0 once a frame is complete
    const auto emitOutput = [&](const ZSTD_outBuffer& output) {
        blake3_hasher_update(&hasher, output.dst, output.pos);
        return writeAll(file.out, static_cast<const char*>(output.dst), output.pos);
    };
    for (;;) {
        if (cancelRunning)
            return failure(FileDecompressionOutcome::Cancelled, QString());
        const ssize_t count = ::read(file.in, inBuffer, bufferSize);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return failure(FileDecompressionOutcome::ReadFailed, QString::fromLocal8Bit(std::strerror(errno)));
        if (count == 0)
            break;
        anyInput = true;
        ZSTD_inBuffer input{inBuffer, size_t(count), 0};
        while (input.pos < input.size) {
            ZSTD_outBuffer output{outBuffer, bufferSize, 0};
            pending = ZSTD_decompressStream(context.get(), &output, &input);
            if (ZSTD_isError(pending))
                return failure(FileDecompressionOutcome::InvalidFrame, QString::fromUtf8(ZSTD_getErrorName(pending)));
            if (!emitOutput(output))
                return failure(FileDecompressionOutcome::WriteFailed, QString::fromLocal8Bit(std::strerror(errno)));
        }
    }
    // The input is used up, but the last block may still be waiting for room in the output.
    while (anyInput && pending != 0) {
        ZSTD_inBuffer input{nullptr, 0, 0};
        ZSTD_outBuffer output{outBuffer, bufferSize, 0};
        pending = ZSTD_decompressStream(context.get(), &output, &input);
        if (ZSTD_isError(pending))
            return failure(FileDecompressionOutcome::InvalidFrame, QString::fromUtf8(ZSTD_getErrorName(pending)));
        if (output.pos == 0)
            break;
        if (!emitOutput(output))
            return failure(FileDecompressionOutcome::WriteFailed, QString::fromLocal8Bit(std::strerror(errno)));
    }
    if (!anyInput || pending != 0)
        return failure(FileDecompressionOutcome::InvalidFrame,
                       anyInput ? QStringLiteral("the blob ends inside a frame") : QStringLiteral("the blob is empty"));

    QByteArray digest(BLAKE3_OUT_LEN, '\0');
    blake3_hasher_finalize(&hasher, reinterpret_cast<uint8_t*>(digest.data()), BLAKE3_OUT_LEN);
    if (digest != file.expectedDigest)
        return failure(FileDecompressionOutcome::WrongDigest, QString());
    if (cancelRunning)
        return failure(FileDecompressionOutcome::Cancelled, QString());
    // Every byte is on disk before the caller renames the file over the broken one.
    if (::fdatasync(file.out) != 0)
        return failure(FileDecompressionOutcome::WriteFailed, QString::fromLocal8Bit(std::strerror(errno)));
    return FileDecompressionOutcome();
}
