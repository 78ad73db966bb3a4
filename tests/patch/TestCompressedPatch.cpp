// Applying "HDIFF13" diffs through memory streams: round trips in every memory plan, a table of
// corrupt diffs that must all fail cleanly, and the boundary cases of the patch loop.

#include "patch/core/compressed_diff.h"
#include "patch/core/compressed_patch.h"
#include "patch/core/memory_planner.h"
#include "patch/core/streams.h"
#include "patch/os/file_services.h"
#include "patch/os/zstd_decompress_plugin.h"
#include "support/CountingDecompressPlugin.h"
#include "support/GuardedMemory.h"
#include "support/PatchRun.h"
#include "support/PatchWriter.h"
#include "support/RandomBytes.h"
#include "support/RecordingInputStream.h"
#include "support/SequentialOutputStream.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <cstring>
#include <vector>

namespace
{
// The smallest diff there is: magic, '&', an empty compress type and eleven zero varints.
const char kMinimalDiff[] = "HDIFF13&\0\0\0\0\0\0\0\0\0\0\0\0";
// Twenty bytes, not counting the literal's own terminating NUL; minimalDiffReadsAndApplies checks
// this against sizeof.
const int kMinimalDiffSize = 20;

// The five layouts the memory planner can choose, as plannedPlan tells them apart from what the
// planner leaves behind.
enum class Plan
{
    WholeOldData,
    Streaming,
    CoverReader,
    CoverArray,
    CoverArrayWithCache,
};

// Plans are compared by name, so a mismatch prints readable text instead of an enum value.
const char* planName(Plan plan)
{
    switch (plan) {
    case Plan::WholeOldData:
        return "whole old data";
    case Plan::Streaming:
        return "streaming";
    case Plan::CoverReader:
        return "cover reader";
    case Plan::CoverArray:
        return "cover array";
    case Plan::CoverArrayWithCache:
        return "cover array with cache";
    }
    return "";
}

// Which plan the memory planner picks for this diff and range.
Plan plannedPlan(const QByteArray& oldData, quint64 newSize, const QByteArray& diffBytes,
                 const dpatch_TDecompressPlugin* plugin, size_t memSize)
{
    // The old data is wrapped in a recording stream so the planner sees the same kind of old
    // stream the patch itself gets.
    RecordingInputStream old(oldData);
    const dpatch_TStreamInput* oldStream = old.stream();
    dpatch_TStreamInput diff;
    dpatch_memStreamInput_init(&diff, (const dpatch_byte*)diffBytes.constData(),
                               (const dpatch_byte*)diffBytes.constData() + diffBytes.size());
    // The planner works within this range and may move cache and cacheEnd, which is how the layout
    // is read back afterwards.
    std::vector<dpatch_byte> mem(memSize);
    dpatch_byte* cache = mem.data();
    dpatch_byte* cacheEnd = mem.data() + mem.size();
    dpatch_TCovers* covers = nullptr;
    int isReadError = 0;
    const BOOL replaced =
        _patch_prepare_cache(&covers, &oldStream, newSize, &diff, 1, plugin, 6, &cache, &cacheEnd, &isReadError);
    // No covers means the covers stay in the diff: the BOOL result then separates whole old data
    // from streaming. Covers with a moved cacheEnd mean a reader was put at the end of the range;
    // covers with cacheEnd untouched are an array, with the old-data cache when the result is
    // true.
    Plan plan = Plan::Streaming;
    if (covers == nullptr)
        plan = replaced ? Plan::WholeOldData : Plan::Streaming;
    else if (cacheEnd != mem.data() + mem.size())
        plan = Plan::CoverReader;
    else
        plan = replaced ? Plan::CoverArrayWithCache : Plan::CoverArray;
    // Covers opened by the planner are closed here, so the counting plugin reports no open handles
    // before the real patch runs.
    if (covers != nullptr)
        covers->close(covers);
    return plan;
}

// Each value is cut to a char, so 0xEE is kept as its low byte.
QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray result;
    for (int v : values)
        result.append(char(v));
    return result;
}

// Replaces the cover section (stored as is) and the cover count of a diff.
void setCoverSection(PatchWriter::CompressedDiff* diff, const QByteArray& section, quint64 coverCount)
{
    using D = PatchWriter::CompressedDiff;
    // The section is stored as is, so its compressed size is set to 0 and its decoded size to its
    // byte length.
    diff->sections[PatchWriter::CoverSection] = section;
    diff->head[size_t(D::decodedSizeIndex(PatchWriter::CoverSection))] = quint64(section.size());
    diff->head[size_t(D::compressedSizeIndex(PatchWriter::CoverSection))] = 0;
    // The count is set on its own, so a row can claim more covers than the section holds.
    diff->head[D::kCoverCountIndex] = coverCount;
}

QByteArray coverBytes(qint64 oldIncrement, quint64 newIncrement, quint64 length)
{
    // Old increments are signed and are packed as a magnitude with a sign flag; each increment
    // runs from the end of the previous cover, so coverBytes(0, 0, 10) + coverBytes(-10, 0, 10)
    // puts the second cover at old 0 and new 10.
    const QByteArray old = oldIncrement < 0 ? PatchWriter::packUInt(quint64(-oldIncrement), 1, 1)
                                            : PatchWriter::packUInt(quint64(oldIncrement), 1, 0);
    // The new increment and the length are unsigned; a backward step is passed as a wrapped
    // quint64, as the overlap rows do.
    return old + PatchWriter::packUInt(newIncrement) + PatchWriter::packUInt(length);
}

// 256 KiB and 1.5 MiB of old data; the memory sizes in the tables are set against these so that
// each steers the planner to its expected plan.
const size_t kSmallOld = 256 * 1024;
const size_t kLargeOld = 1536 * 1024;
} // namespace

// Lets Plan be a QTest data column.
Q_DECLARE_METATYPE(Plan)

class TestCompressedPatch : public QObject
{
    Q_OBJECT
private slots:
    void minimalDiffReadsAndApplies();
    void roundTrip_data();
    void roundTrip();
    void zeroLengthCoversGiveTheSameResultInEveryPlan_data();
    void zeroLengthCoversGiveTheSameResultInEveryPlan();
    void corruptionBaseAppliesInEveryPlan();
    void corruptDiffFailsCleanly_data();
    void corruptDiffFailsCleanly();
    void memoryPartLimits();
    void diffWithoutCoversCopiesTheNewDataSection();
    void oldSizeMismatchFailsBeforeAnyRead_data();
    void oldSizeMismatchFailsBeforeAnyRead();
    void coverBoundaries_data();
    void coverBoundaries();
    void rawSectionsNeedNoPluginWhateverTheTypeText();
    void copyRunSpansTheGapBetweenCovers();
    void failingCloseFailsThePatch();
    void fixedMemoryVariantAppliesTheSameDiff();
    void roundTripThroughFileStreams_data();
    void roundTripThroughFileStreams();
    void copierIsOfferedOnlyUnchangedStretches_data();
    void copierIsOfferedOnlyUnchangedStretches();
};

void TestCompressedPatch::minimalDiffReadsAndApplies()
{
    // sizeof counts the literal's terminating NUL, hence the minus one.
    QCOMPARE(int(sizeof(kMinimalDiff)) - 1, kMinimalDiffSize);
    const QByteArray minimal(kMinimalDiff, kMinimalDiffSize);
    dpatch_TStreamInput diff;
    dpatch_memStreamInput_init(&diff, (const dpatch_byte*)minimal.constData(),
                               (const dpatch_byte*)minimal.constData() + minimal.size());
    dpatch_TCompressedDiffInfo info;
    _TCompressedDiffHead head;
    // The head alone already shows no compressed sections, and with no covers the cover section
    // ends where the head does, at byte 20.
    QVERIFY(_read_compressed_diff_head(&info, &head, &diff));
    QCOMPARE(QByteArray(info.compressType), QByteArray());
    QCOMPARE(info.compressedSectionCount, 0);
    QCOMPARE(head.headEndPos, dpatch_StreamPos_t(20));
    QCOMPARE(head.coverEndPos, dpatch_StreamPos_t(20));

    // 1560 bytes is the least memory a patch accepts (memoryPartLimits shows 1559 failing); 1 MiB
    // is ample.
    for (size_t memSize : {size_t(1560), size_t(1 << 20)}) {
        SequentialOutputStream out(0);
        RecordingInputStream old(QByteArray{});
        std::vector<dpatch_byte> cache(memSize);
        QVERIFY(patch_decompress_with_cache(out.stream(), old.stream(), &diff, nullptr, cache.data(),
                                            cache.data() + cache.size()));
        // The new size is zero, so the patch has to succeed without a single write.
        QCOMPARE(out.writeCount, 0);
    }
    SequentialOutputStream out(0);
    RecordingInputStream old(QByteArray{});
    // The variant without caller memory must also accept the minimal diff.
    QVERIFY(patch_decompress(out.stream(), old.stream(), &diff, nullptr));
    QCOMPARE(out.writeCount, 0);
}

void TestCompressedPatch::roundTrip_data()
{
    QTest::addColumn<int>("oldSize");
    QTest::addColumn<int>("newSize");
    QTest::addColumn<int>("coverCount");
    QTest::addColumn<int>("memSize");
    QTest::addColumn<Plan>("plan");
    QTest::addColumn<int>("compressMask");
    QTest::addColumn<int>("maxRun");

    struct Shape
    {
        const char* name;
        int oldSize;
        int newSize;
        int coverCount;
        int memSize;
        Plan plan;
    };
    // The memory size picks the plan: for example the same 60000 covers of 1.5 MiB are expected to
    // give a cover reader with 1 MiB but a cover array with 1200 KiB.
    const Shape shapes[] = {
        {"whole old data", int(kSmallOld), 300 * 1024, 200, int(kSmallOld) + 6 * 4096 + 40, Plan::WholeOldData},
        {"streaming", int(kSmallOld), 300 * 1024, 200, 64 * 1024, Plan::Streaming},
        {"streaming in smallest parts", int(kSmallOld), 300 * 1024, 200, 1560, Plan::Streaming},
        {"cover array with cache", int(kLargeOld), int(kLargeOld), 300, 1200 * 1024, Plan::CoverArrayWithCache},
        {"cover reader kept in memory", int(kLargeOld), int(kLargeOld), 60000, 1024 * 1024, Plan::CoverReader},
        {"cover array without cache", int(kLargeOld), int(kLargeOld), 60000, 1200 * 1024, Plan::CoverArray},
    };
    for (const Shape& shape : shapes) {
        // Each of the four mask bits compresses one section, so 16 rows per shape cover every mix
        // of raw and compressed sections.
        for (int mask = 0; mask < 16; ++mask) {
            QTest::addRow("%s, compressed sections %x", shape.name, mask)
                << shape.oldSize << shape.newSize << shape.coverCount << shape.memSize << shape.plan << mask << 0;
        }
    }
    // The only row with a nonzero maxRun; all the others pass 0.
    QTest::newRow("runs cut short cross covers and gaps")
        << int(kSmallOld) << 300 * 1024 << 200 << 64 * 1024 << Plan::Streaming << 0 << 5;
}

void TestCompressedPatch::roundTrip()
{
    QFETCH(int, oldSize);
    QFETCH(int, newSize);
    QFETCH(int, coverCount);
    QFETCH(int, memSize);
    QFETCH(Plan, plan);
    QFETCH(int, compressMask);
    QFETCH(int, maxRun);

    // The seed is derived from the row's sizes, so each shape gets its own reproducible data, for
    // example 262144 + 200 = 262344 for the small streaming shapes.
    const PatchCase patchCase = PatchWriter::randomCase(quint32(oldSize + coverCount), oldSize, newSize, coverCount);
    const QByteArray diff = PatchWriter::compressedDiff(patchCase, compressMask, maxRun).bytes();
    CountingDecompressPlugin counting(&zstdDecompressPlugin);

    // Confirms the planner picks the expected plan, so the row really exercises that layout.
    QCOMPARE(planName(plannedPlan(patchCase.oldData, quint64(newSize), diff, counting.plugin(), size_t(memSize))),
             planName(plan));
    QCOMPARE(counting.openHandles(), 0);

    const PatchOutcome outcome =
        applyCompressedDiff(patchCase.oldData, quint64(newSize), diff, counting.plugin(), size_t(memSize));
    QVERIFY(outcome.ok);
    // The output is written in order from its start, never out of place.
    QVERIFY(outcome.sequential);
    QVERIFY(outcome.written == patchCase.newData);
    // Nothing was written outside the memory range given to the patch.
    QVERIFY(outcome.guardsIntact);
    QCOMPARE(counting.openHandles(), 0);
    // The plugin is opened only when some section is compressed; with mask 0 it must never be
    // touched.
    QCOMPARE(counting.openCount() > 0, compressMask != 0);
}

void TestCompressedPatch::zeroLengthCoversGiveTheSameResultInEveryPlan_data()
{
    QTest::addColumn<int>("memSize");
    QTest::addColumn<Plan>("plan");
    QTest::newRow("whole old data") << int(kLargeOld) + 6 * 4096 + 40 << Plan::WholeOldData;
    QTest::newRow("streaming") << 256 * 1024 << Plan::Streaming;
    QTest::newRow("cover array with cache") << 1200 * 1024 << Plan::CoverArrayWithCache;
}

void TestCompressedPatch::zeroLengthCoversGiveTheSameResultInEveryPlan()
{
    QFETCH(int, memSize);
    QFETCH(Plan, plan);
    // With the last argument set the case holds zero-length covers, checked below to be more than
    // ten.
    const PatchCase patchCase = PatchWriter::randomCase(7, int(kLargeOld), int(kLargeOld), 300, true);
    int zeroLength = 0;
    for (const PatchCover& cover : patchCase.covers)
        zeroLength += cover.length == 0;
    QVERIFY(zeroLength > 10);
    const QByteArray diff = PatchWriter::compressedDiff(patchCase).bytes();
    // No plugin is passed, because the diff is built with its sections stored as is.
    QCOMPARE(planName(plannedPlan(patchCase.oldData, patchCase.newData.size(), diff, nullptr, size_t(memSize))),
             planName(plan));
    const PatchOutcome outcome =
        applyCompressedDiff(patchCase.oldData, quint64(patchCase.newData.size()), diff, nullptr, size_t(memSize));
    QVERIFY(outcome.ok);
    QVERIFY(outcome.written == patchCase.newData);
}

namespace
{
// The corruption table's case, and the memory sizes that take it through streaming, covers in memory
// with the old-data cache, and whole old data.
PatchCase corruptionBase()
{
    // A fixed seed, so the data function and the test function rebuild the same case
    // independently.
    return PatchWriter::randomCase(11, 1000 * 1000, 1000 * 1000, 40);
}
// Paired by index with kCorruptionPlans, and checked against it in
// corruptionBaseAppliesInEveryPlan.
const size_t kCorruptionMemSizes[] = {8 * 1024, 950 * 1000, 1100 * 1000};
const Plan kCorruptionPlans[] = {Plan::Streaming, Plan::CoverArrayWithCache, Plan::WholeOldData};
} // namespace

void TestCompressedPatch::corruptionBaseAppliesInEveryPlan()
{
    const PatchCase patchCase = corruptionBase();
    CountingDecompressPlugin counting(&zstdDecompressPlugin);
    // Proves the uncorrupted diff applies both raw and fully compressed before the corruption
    // table relies on it.
    for (int mask : {0, PatchWriter::kAllSectionsCompressed}) {
        const QByteArray diff = PatchWriter::compressedDiff(patchCase, mask).bytes();
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(planName(plannedPlan(patchCase.oldData, quint64(patchCase.newData.size()), diff, counting.plugin(),
                                          kCorruptionMemSizes[i])),
                     planName(kCorruptionPlans[i]));
            const PatchOutcome outcome = applyCompressedDiff(patchCase.oldData, quint64(patchCase.newData.size()), diff,
                                                             counting.plugin(), kCorruptionMemSizes[i]);
            QVERIFY(outcome.ok);
            QVERIFY(outcome.written == patchCase.newData);
        }
    }
}

void TestCompressedPatch::corruptDiffFailsCleanly_data()
{
    using D = PatchWriter::CompressedDiff;
    QTest::addColumn<QByteArray>("diff");
    QTest::addColumn<bool>("withPlugin");

    const PatchCase patchCase = corruptionBase();
    // The eleven head fields in the order they are stored, used only to label the rows.
    static const char* const headNames[] = {
        "newDataSize",
        "oldDataSize",
        "coverCount",
        "coverBufSize",
        "compressedCoverBufSize",
        "rleCtrlBufSize",
        "compressedRleCtrlBufSize",
        "rleCodeBufSize",
        "compressedRleCodeBufSize",
        "newDataDiffSize",
        "compressedNewDataDiffSize",
    };
    for (int mask : {0, PatchWriter::kAllSectionsCompressed}) {
        const D good = PatchWriter::compressedDiff(patchCase, mask);
        const QByteArray bytes = good.bytes();
        for (int i = 0; i < 11; ++i) {
            for (int delta : {-1, 1}) {
                D bad = good;
                // Adding -1 as a quint64 wraps around, so a field holding 0 becomes the largest
                // value; a field of 1000 becomes 999 or 1001.
                bad.head[size_t(i)] += quint64(qint64(delta));
                QTest::addRow("mask %x: %s %+d", mask, headNames[i], delta) << bad.bytes() << true;
            }
        }
        // Truncations right at each section's start and one byte into it.
        for (int section = 0; section < PatchWriter::kSectionCount; ++section) {
            const qsizetype offset = good.sectionOffset(section);
            QTest::addRow("mask %x: cut before section %d", mask, section) << bytes.left(offset) << true;
            QTest::addRow("mask %x: cut one byte into section %d", mask, section) << bytes.left(offset + 1) << true;
        }
        // 15 bytes is shorter than even the 20-byte minimal diff, so the cut falls inside the
        // head.
        QTest::addRow("mask %x: cut inside the head", mask) << bytes.left(15) << true;
        QTest::addRow("mask %x: last byte missing", mask) << bytes.left(bytes.size() - 1) << true;
        // A single byte past the declared end must also be refused.
        QTest::addRow("mask %x: one trailing byte", mask) << bytes + '\0' << true;
    }

    const D compressed = PatchWriter::compressedDiff(patchCase, PatchWriter::kAllSectionsCompressed);
    for (int section = 0; section < PatchWriter::kSectionCount; ++section) {
        D bad = compressed;
        bad.sections[size_t(section)][0] = char(bad.sections[size_t(section)][0] ^ 0x40); // frame magic
        QTest::addRow("corrupt zstd byte in section %d", section) << bad.bytes() << true;
        // A diff with just this section compressed, applied without a plugin.
        const D single = PatchWriter::compressedDiff(patchCase, 1 << section);
        QTest::addRow("compressed section %d without a plugin", section) << single.bytes() << false;
    }
    D unknownType = compressed;
    // The plugin must refuse a type text it does not accept.
    unknownType.compressType = "zstd2";
    QTest::newRow("plugin refuses the type") << unknownType.bytes() << true;

    const quint64 oldSize = quint64(patchCase.oldData.size());
    const quint64 newSize = quint64(patchCase.newData.size());
    // Each cover section replaces the one of a diff made for the base covers, so that apart from the
    // cover the diff is consistent and only the cover check can refuse it.
    struct CoverRow
    {
        const char* name;
        QList<PatchCover> base;
        QByteArray section;
        quint64 count;
    };
    // 2^32, the first value past the 32-bit range.
    const quint64 big = quint64(1) << 32;
    // For example, with one million old bytes the first row starts at 999990 and takes 11 bytes,
    // ending at 1000001, one past the old size.
    const CoverRow coverRows[] = {
        {"old range passes the old size", {{0, 0, 11}}, coverBytes(qint64(oldSize) - 10, 0, 11), 1},
        {"new range passes the new size", {{0, 0, 11}}, coverBytes(0, newSize - 10, 11), 1},
        {"old position wraps below zero", {{0, 0, 10}}, coverBytes(-1, 0, 10), 1},
        {"old position past the old size", {{0, 0, 0}}, coverBytes(qint64(oldSize) + 1, 0, 0), 1},
        {"overlaps the previous cover",
         {{0, 0, 10}, {10, 10, 10}},
         coverBytes(0, 0, 10) + coverBytes(0, quint64(-5), 10),
         2},
        {"length wraps the new position", {{0, 10, 10}}, coverBytes(0, 10, quint64(-5)), 1},
        // Covers kept in memory use 32-bit items for data this small; such values must not be cut short.
        {"old position beyond 32 bits", {{0, 0, 10}}, coverBytes(qint64(big), 0, 10), 1},
        {"new position beyond 32 bits", {{0, 0, 10}}, coverBytes(0, big, 10), 1},
        {"length beyond 32 bits", {{0, 0, 10}}, coverBytes(0, 0, big + 10), 1},
        {"more covers than the section holds", {{0, 0, 10}}, coverBytes(0, 0, 10), 1000000000000ull},
        {"cover count beyond memory", {{0, 0, 10}}, coverBytes(0, 0, 10), quint64(-1) / 8},
    };
    for (const CoverRow& row : coverRows) {
        // The rest of the diff is built for the row's base covers, so only the swapped cover
        // section is inconsistent.
        PatchCase base = patchCase;
        base.covers = row.base;
        D bad = PatchWriter::compressedDiff(base);
        setCoverSection(&bad, row.section, row.count);
        QTest::newRow(row.name) << bad.bytes() << true;
    }
}

void TestCompressedPatch::corruptDiffFailsCleanly()
{
    QFETCH(QByteArray, diff);
    QFETCH(bool, withPlugin);
    const PatchCase patchCase = corruptionBase();
    CountingDecompressPlugin counting(&zstdDecompressPlugin);
    // Streaming, covers in memory (with cache) and whole old data take different roads through the diff.
    for (size_t memSize : kCorruptionMemSizes) {
        const PatchOutcome outcome = applyCompressedDiff(patchCase.oldData, quint64(patchCase.newData.size()), diff,
                                                         withPlugin ? counting.plugin() : nullptr, memSize);
        // The memory size goes into the failure message, to tell which plan accepted the corrupt
        // diff.
        QVERIFY2(!outcome.ok, qPrintable(QString("memory %1").arg(memSize)));
        // Even a failing patch writes only in order, stays inside its memory and leaves no plugin
        // handle open.
        QVERIFY(outcome.sequential);
        QVERIFY(outcome.guardsIntact);
        QCOMPARE(counting.openHandles(), 0);
    }
}

void TestCompressedPatch::memoryPartLimits()
{
    const PatchCase patchCase = PatchWriter::randomCase(3, 4000, 5000, 5);
    const QByteArray diff = PatchWriter::compressedDiff(patchCase).bytes();
    // One byte below the least this diff accepts; 1560 works.
    QVERIFY(!applyCompressedDiff(patchCase.oldData, 5000, diff, nullptr, 1559).ok);
    const PatchOutcome atLimit = applyCompressedDiff(patchCase.oldData, 5000, diff, nullptr, 1560);
    QVERIFY(atLimit.ok);
    QVERIFY(atLimit.written == patchCase.newData);

    // With the covers coming from elsewhere the range holds five parts.
    for (int memSize : {1299, 1300}) {
        dpatch_TStreamInput diffStream;
        dpatch_memStreamInput_init(&diffStream, (const dpatch_byte*)diff.constData(),
                                   (const dpatch_byte*)diff.constData() + diff.size());
        dpatch_TCoverList list;
        // The covers are read through their own list opened from the same diff, so the memory
        // range needs to hold less: 1299 bytes fail and 1300 work.
        QVERIFY(dpatch_coverList_open_compressedDiff(&list, &diffStream, nullptr));
        RecordingInputStream old(patchCase.oldData);
        SequentialOutputStream out(5000);
        GuardedMemory mem{size_t(memSize)};
        const BOOL ok = _patch_decompress_clips(out.stream(), old.stream(), &diffStream, nullptr, list.covers,
                                                mem.begin(), mem.end());
        // The list is closed before ok is examined, so it is closed whatever the outcome.
        QVERIFY(list.covers->close(list.covers));
        QCOMPARE(bool(ok), memSize == 1300);
        if (ok)
            QVERIFY(out.written() == patchCase.newData);
        QVERIFY(mem.guardsIntact());
    }
}

void TestCompressedPatch::diffWithoutCoversCopiesTheNewDataSection()
{
    // With zero covers every new byte comes from the new data section, as the comparison below
    // confirms.
    PatchCase patchCase = PatchWriter::randomCase(5, 1000, 3000, 0);
    QVERIFY(patchCase.covers.isEmpty());
    const PatchWriter::CompressedDiff diff = PatchWriter::compressedDiff(patchCase);
    QCOMPARE(diff.sections[PatchWriter::NewDataSection], patchCase.newData);
    QVERIFY(!diff.sections[PatchWriter::RleCtrlSection].isEmpty()); // the runs still span the new size
    for (size_t memSize : {size_t(2000), size_t(64 * 1024)}) {
        const PatchOutcome outcome = applyCompressedDiff(patchCase.oldData, 3000, diff.bytes(), nullptr, memSize);
        QVERIFY(outcome.ok);
        QVERIFY(outcome.written == patchCase.newData);
    }

    // Runs that stop one byte short of the new size leave the patch incomplete.
    PatchWriter::CompressedDiff shortRuns = diff;
    const QByteArray ctrl = PatchWriter::packUInt(2998, 2, 0);
    shortRuns.sections[PatchWriter::RleCtrlSection] = ctrl;
    // The decoded size is updated to the new control bytes, so the only thing wrong is the
    // shortfall.
    shortRuns.head[size_t(PatchWriter::CompressedDiff::decodedSizeIndex(PatchWriter::RleCtrlSection))] =
        quint64(ctrl.size());
    QVERIFY(!applyCompressedDiff(patchCase.oldData, 3000, shortRuns.bytes(), nullptr, 64 * 1024).ok);
}

void TestCompressedPatch::oldSizeMismatchFailsBeforeAnyRead_data()
{
    QTest::addColumn<qint64>("delta");
    QTest::addColumn<int>("memSize");
    QTest::newRow("one byte more, streaming") << qint64(1) << 8 * 1024;
    QTest::newRow("one byte less, streaming") << qint64(-1) << 8 * 1024;
    QTest::newRow("one byte more, covers in memory") << qint64(1) << 1200 * 1024;
    QTest::newRow("one byte less, covers in memory") << qint64(-1) << 1200 * 1024;
}

void TestCompressedPatch::oldSizeMismatchFailsBeforeAnyRead()
{
    QFETCH(qint64, delta);
    QFETCH(int, memSize);
    const PatchCase patchCase = PatchWriter::randomCase(9, int(kLargeOld), 2000, 10);
    const QByteArray diff = PatchWriter::compressedDiff(patchCase).bytes();
    QByteArray oldData = patchCase.oldData;
    // One byte more or less than the old size recorded in the head.
    if (delta > 0)
        oldData.append('\0');
    else
        oldData.chop(1);
    RecordingInputStream old(oldData);
    SequentialOutputStream out(2000);
    dpatch_TStreamInput diffStream;
    dpatch_memStreamInput_init(&diffStream, (const dpatch_byte*)diff.constData(),
                               (const dpatch_byte*)diff.constData() + diff.size());
    std::vector<dpatch_byte> mem{std::vector<dpatch_byte>(size_t(memSize))};
    QVERIFY(!patch_decompress_with_cache(out.stream(), old.stream(), &diffStream, nullptr, mem.data(),
                                         mem.data() + mem.size()));
    // The mismatch is caught from the head alone: no old byte is read and nothing is written.
    QCOMPARE(old.reads.size(), 0);
    QCOMPARE(out.writeCount, 0);
}

void TestCompressedPatch::coverBoundaries_data()
{
    QTest::addColumn<QByteArray>("coverSection");
    QTest::addColumn<quint64>("coverCount");
    QTest::addColumn<bool>("ok");
    // Old and new data are 100 bytes each.
    QTest::newRow("cover ends exactly at the new size") << coverBytes(0, 90, 10) << quint64(1) << true;
    QTest::newRow("cover ends exactly at the old size") << coverBytes(90, 0, 10) << quint64(1) << true;
    QTest::newRow("cover starts where the previous ended")
        << coverBytes(0, 0, 10) + coverBytes(-10, 0, 10) << quint64(2) << true;
    QTest::newRow("cover overlaps the previous one")
        << coverBytes(0, 0, 10) + coverBytes(0, quint64(-1), 10) << quint64(2) << false;
    QTest::newRow("cover passes the new size by one") << coverBytes(0, 90, 11) << quint64(1) << false;
    QTest::newRow("cover passes the old size by one") << coverBytes(90, 0, 11) << quint64(1) << false;
    // A zero-length cover may sit exactly at position 100 in both old and new data.
    QTest::newRow("zero-length cover at the very end") << coverBytes(100, 100, 0) << quint64(1) << true;
}

void TestCompressedPatch::coverBoundaries()
{
    QFETCH(QByteArray, coverSection);
    QFETCH(quint64, coverCount);
    QFETCH(bool, ok);
    // The RLE sequence is all zeros, so every covered byte is the old byte.
    PatchCase patchCase = PatchWriter::randomCase(13, 100, 100, 0);
    PatchWriter::CompressedDiff diff = PatchWriter::compressedDiff(patchCase);
    setCoverSection(&diff, coverSection, coverCount);
    // For rows expected to pass, the expected new data and a matching new-data section are worked
    // out from the covers themselves.
    if (ok) {
        // Work out the expected new data and its new-data section from the covers themselves.
        dpatch_TStreamInput coverStream;
        dpatch_memStreamInput_init(&coverStream, (const dpatch_byte*)coverSection.constData(),
                                   (const dpatch_byte*)coverSection.constData() + coverSection.size());
        dpatch_byte cache[64];
        TStreamCacheClip clip;
        _TStreamCacheClip_init(&clip, &coverStream, 0, coverStream.streamSize, cache, sizeof(cache));
        _TStreamCovers covers;
        // The one clip over the cover section serves all three stream arguments.
        _TStreamCovers_init(&covers, coverCount, &clip, &clip, &clip, 1);
        patchCase.covers.clear();
        for (quint64 i = 0; i < coverCount; ++i) {
            dpatch_TCover cover;
            QVERIFY(covers.base.readCover(&covers.base, &cover));
            patchCase.covers.append({cover.oldPos, cover.newPos, cover.length});
            // The all-zero RLE leaves covered bytes equal to the old bytes, so each cover's old
            // slice is copied into the expected output.
            patchCase.newData.replace(qsizetype(cover.newPos), qsizetype(cover.length),
                                      patchCase.oldData.mid(qsizetype(cover.oldPos), qsizetype(cover.length)));
        }
        const PatchWriter::CompressedDiff rebuilt = PatchWriter::compressedDiff(patchCase);
        // Rebuilding must reproduce the hand-made section byte for byte, so the writer encodes
        // these covers the same way.
        QCOMPARE(rebuilt.sections[PatchWriter::CoverSection], coverSection);
        // The rebuilt diff carries a new data section that matches the expected output.
        diff = rebuilt;
    }
    for (size_t memSize : {size_t(2000), size_t(64 * 1024)}) {
        const PatchOutcome outcome = applyCompressedDiff(patchCase.oldData, 100, diff.bytes(), nullptr, memSize);
        QCOMPARE(outcome.ok, ok);
        if (ok)
            QVERIFY(outcome.written == patchCase.newData);
    }
}

void TestCompressedPatch::rawSectionsNeedNoPluginWhateverTheTypeText()
{
    const PatchCase patchCase = PatchWriter::randomCase(17, 5000, 6000, 20);
    PatchWriter::CompressedDiff diff = PatchWriter::compressedDiff(patchCase);
    // The type text names a compressor, but every section is raw, so no plugin is needed and none
    // is given.
    diff.compressType = "zstd";
    const PatchOutcome outcome = applyCompressedDiff(patchCase.oldData, 6000, diff.bytes(), nullptr, 64 * 1024);
    QVERIFY(outcome.ok);
    QVERIFY(outcome.written == patchCase.newData);
}

void TestCompressedPatch::copyRunSpansTheGapBetweenCovers()
{
    // Covers [0,4) and [6,10) of ten new bytes; one copy run of ten code bytes covers both and the gap,
    // whose two code bytes are read and dropped.
    PatchCase patchCase;
    patchCase.oldData = bytesOf({10, 20, 30, 40, 50, 60, 70, 80, 90, 100});
    patchCase.newData = QByteArray(10, '\0');
    // The second cover takes old bytes 4 to 7 into new positions 6 to 9.
    patchCase.covers = {{0, 0, 4}, {4, 6, 4}};
    PatchWriter::CompressedDiff diff = PatchWriter::compressedDiff(patchCase);
    // Code bytes are added to old bytes: new 0 is 10 + 1 = 11, and new 6 is old 4's 50 + 5 = 55;
    // 0x55 and 0x66 belong to the gap and are dropped.
    const QByteArray code = bytesOf({1, 2, 3, 4, 0x55, 0x66, 5, 6, 7, 8});
    diff.sections[PatchWriter::RleCtrlSection] = PatchWriter::packUInt(9, 2, 3);
    diff.sections[PatchWriter::RleCodeSection] = code;
    // The two gap bytes come straight from the new data section.
    diff.sections[PatchWriter::NewDataSection] = bytesOf({0xEE, 0xEF});
    // The head is rewritten by hand in stored field order: ten new and ten old bytes, two covers,
    // raw sections, one control byte, ten code bytes and two new-data bytes.
    diff.head = {10, 10, 2, quint64(diff.sections[0].size()), 0, 1, 0, 10, 0, 2, 0};
    // 1560 bytes, the least memory a patch accepts, is enough here too.
    const PatchOutcome outcome = applyCompressedDiff(patchCase.oldData, 10, diff.bytes(), nullptr, 1560);
    QVERIFY(outcome.ok);
    QCOMPARE(outcome.written, bytesOf({11, 22, 33, 44, 0xEE, 0xEF, 55, 66, 77, 88}));
}

void TestCompressedPatch::failingCloseFailsThePatch()
{
    const PatchCase patchCase = PatchWriter::randomCase(19, 5000, 6000, 20);
    const QByteArray diff = PatchWriter::compressedDiff(patchCase, PatchWriter::kAllSectionsCompressed).bytes();
    CountingDecompressPlugin counting(&zstdDecompressPlugin);
    // A failing close must fail the patch in both the streaming and the in-memory plans, yet leave
    // no handle counted as open.
    counting.setFailClose(true);
    for (size_t memSize : {size_t(8 * 1024), size_t(1024 * 1024)})
        QVERIFY(!applyCompressedDiff(patchCase.oldData, 6000, diff, counting.plugin(), memSize).ok);
    QCOMPARE(counting.openHandles(), 0);

    counting.setFailClose(false);
    // A failing open must also fail the patch without leaving a handle open.
    counting.setFailOpen(true);
    QVERIFY(!applyCompressedDiff(patchCase.oldData, 6000, diff, counting.plugin(), 8 * 1024).ok);
    QCOMPARE(counting.openHandles(), 0);
}

void TestCompressedPatch::fixedMemoryVariantAppliesTheSameDiff()
{
    const PatchCase patchCase = PatchWriter::randomCase(23, 50000, 60000, 60);
    CountingDecompressPlugin counting(&zstdDecompressPlugin);
    // Raw, bits 0 and 2 compressed, and all four compressed.
    for (int mask : {0, 0x5, PatchWriter::kAllSectionsCompressed}) {
        const QByteArray diffBytes = PatchWriter::compressedDiff(patchCase, mask).bytes();
        dpatch_TStreamInput diff;
        dpatch_memStreamInput_init(&diff, (const dpatch_byte*)diffBytes.constData(),
                                   (const dpatch_byte*)diffBytes.constData() + diffBytes.size());
        RecordingInputStream old(patchCase.oldData);
        SequentialOutputStream out(60000);
        QVERIFY(patch_decompress(out.stream(), old.stream(), &diff, counting.plugin()));
        QVERIFY(out.written() == patchCase.newData);
        QVERIFY(out.sequential);
        QCOMPARE(counting.openHandles(), 0);
    }
}

void TestCompressedPatch::roundTripThroughFileStreams_data()
{
    QTest::addColumn<int>("memSize");
    QTest::addColumn<int>("compressMask");
    QTest::addColumn<Plan>("plan");
    QTest::newRow("streaming, sections as is") << 64 * 1024 << 0 << Plan::Streaming;
    QTest::newRow("streaming, sections compressed")
        << 64 * 1024 << int(PatchWriter::kAllSectionsCompressed) << Plan::Streaming;
    QTest::newRow("covers in memory, sections compressed")
        << 1200 * 1024 << int(PatchWriter::kAllSectionsCompressed) << Plan::CoverArrayWithCache;
    // Mask 0x6 compresses sections 1 and 2 only.
    QTest::newRow("whole old data, sections mixed") << 2 * 1024 * 1024 << 0x6 << Plan::WholeOldData;
}

void TestCompressedPatch::roundTripThroughFileStreams()
{
    QFETCH(int, memSize);
    QFETCH(int, compressMask);
    QFETCH(Plan, plan);
    const PatchCase patchCase = PatchWriter::randomCase(29, int(kLargeOld), int(kLargeOld), 300);
    const QByteArray diffBytes = PatchWriter::compressedDiff(patchCase, compressMask).bytes();
    QCOMPARE(planName(plannedPlan(patchCase.oldData, quint64(patchCase.newData.size()), diffBytes,
                                  &zstdDecompressPlugin, size_t(memSize))),
             planName(plan));
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QByteArray oldPath = QFile::encodeName(dir.filePath("old.bin"));
    const QByteArray diffPath = QFile::encodeName(dir.filePath("patch.diff"));
    const QByteArray newPath = QFile::encodeName(dir.filePath("new.bin"));
    // The old data and the diff are written to files first; the new file is made by the patch
    // itself.
    for (const auto& [path, data] : {std::pair{oldPath, patchCase.oldData}, std::pair{diffPath, diffBytes}}) {
        QFile file(QFile::decodeName(path));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(data), data.size());
    }

    // Zero-initialised before open, so the close calls below see a well-defined state.
    dpatch_TFileStreamInput oldFile = {};
    dpatch_TFileStreamInput diffFile = {};
    dpatch_TFileStreamOutput newFile = {};
    QVERIFY(dpatch_TFileStreamInput_open(&oldFile, oldPath.constData()));
    QVERIFY(dpatch_TFileStreamInput_open(&diffFile, diffPath.constData()));
    // The output file is opened with the expected new size.
    QVERIFY(dpatch_TFileStreamOutput_open(&newFile, newPath.constData(), quint64(patchCase.newData.size())));
    GuardedMemory mem{size_t(memSize)};
    const BOOL ok = patch_decompress_with_cache(&newFile.base, &oldFile.base, &diffFile.base, &zstdDecompressPlugin,
                                                mem.begin(), mem.end());
    // All three streams are closed before ok is checked, so the files are closed even if the patch
    // failed; closing the output must also succeed.
    QVERIFY(dpatch_TFileStreamOutput_close(&newFile));
    QVERIFY(dpatch_TFileStreamInput_close(&oldFile));
    QVERIFY(dpatch_TFileStreamInput_close(&diffFile));
    QVERIFY(ok);
    QCOMPARE(newFile.fileError, 0);
    QFile result(QFile::decodeName(newPath));
    QVERIFY(result.open(QIODevice::ReadOnly));
    QVERIFY(result.readAll() == patchCase.newData);
}

namespace
{
// A copier over the test's memory streams: it takes at most `most` bytes of each offer (0: all) and writes them
// through the output stream's own write, as the directory patcher's copier writes them into the new file.
struct MemoryCopier
{
    // base.owner points back at this object, which is how copy() finds its state.
    dpatch_TRangeCopier base;
    const QByteArray* oldData = nullptr;
    const dpatch_TStreamOutput* out = nullptr;
    quint64 most = 0;
    bool declines = false;
    QList<PatchCover> offers; // (oldPos, newPos, length) of every offer
    // The total of all bytes taken, compared with the expected copiable amount.
    quint64 copied = 0;

    static BOOL copy(const dpatch_TRangeCopier* copier, dpatch_StreamPos_t newPos, dpatch_StreamPos_t oldPos,
                     dpatch_StreamPos_t length, dpatch_StreamPos_t* out_copied)
    {
        MemoryCopier* self = static_cast<MemoryCopier*>(copier->owner);
        self->offers.append({oldPos, newPos, length});
        *out_copied = 0;
        // A decline still returns success; the test then expects the whole output to be correct
        // anyway.
        if (self->declines)
            return 1;
        // For example most 100000 with a 307200-byte offer takes 100000; most 0 takes the whole
        // length.
        const quint64 take = self->most > 0 && length > self->most ? self->most : length;
        const dpatch_byte* from = reinterpret_cast<const dpatch_byte*>(self->oldData->constData()) + oldPos;
        // Writing through the output stream lets SequentialOutputStream check that copied bytes
        // also arrive in order.
        if (!self->out->write(self->out, newPos, from, from + take))
            return 0;
        self->copied += take;
        *out_copied = take;
        return 1;
    }
};

// Old data of 1 MiB and new data made of long stretches of it, some with a few bytes changed, between new bytes.
PatchCase stretchesCase()
{
    PatchCase patchCase;
    patchCase.oldData = randomBytes(1024 * 1024, 41);
    // Appends old bytes at the current end of the new data and records a cover for them; each
    // changedAt byte is raised by one so it differs from the old one.
    const auto take = [&](quint64 oldPos, quint64 length, const QList<int>& changedAt = {}) {
        QByteArray piece = patchCase.oldData.mid(qsizetype(oldPos), qsizetype(length));
        for (int at : changedAt)
            piece[at] = char(piece[at] + 1);
        patchCase.covers.append({oldPos, quint64(patchCase.newData.size()), length});
        patchCase.newData += piece;
    };
    take(100 * 1024, 300 * 1024);                     // unchanged
    patchCase.newData += randomBytes(5000, 42);       // new bytes between covers
    take(500 * 1024, 200 * 1024, {1000, 150 * 1024}); // unchanged between three changed bytes
    take(0, 70 * 1024);                               // unchanged, just above the copier's least
    take(900 * 1024, 100 * 1024, {50 * 1024});        // two halves too short for the copier
    take(300 * 1024, 64 * 1024 - 1);                  // one byte short of it
    patchCase.newData += randomBytes(100, 43);
    return patchCase;
}
} // namespace

void TestCompressedPatch::copierIsOfferedOnlyUnchangedStretches_data()
{
    QTest::addColumn<int>("maxRun");
    QTest::addColumn<int>("most");
    QTest::addColumn<bool>("declines");
    QTest::addColumn<int>("memSize");
    QTest::addColumn<Plan>("plan");
    // 8 MiB is enough memory for the planner to hold the whole old data.
    const int whole = 8 * 1024 * 1024;
    QTest::newRow("runs whole, copier takes all") << 0 << 0 << false << whole << Plan::WholeOldData;
    QTest::newRow("runs cut at 4 KiB, copier takes all") << 4096 << 0 << false << whole << Plan::WholeOldData;
    QTest::newRow("copier takes 100000 bytes at a time") << 0 << 100000 << false << whole << Plan::WholeOldData;
    QTest::newRow("copier declines everything") << 4096 << 0 << true << whole << Plan::WholeOldData;
    QTest::newRow("covers with a cache of old bytes") << 4096 << 0 << false << 900 * 1024 << Plan::CoverArrayWithCache;
    QTest::newRow("streaming through small parts") << 4096 << 70000 << false << 64 * 1024 << Plan::Streaming;
}

void TestCompressedPatch::copierIsOfferedOnlyUnchangedStretches()
{
    QFETCH(int, maxRun);
    QFETCH(int, most);
    QFETCH(bool, declines);
    QFETCH(int, memSize);
    QFETCH(Plan, plan);
    const PatchCase patchCase = stretchesCase();
    const QByteArray diffBytes =
        PatchWriter::compressedDiff(patchCase, PatchWriter::kAllSectionsCompressed, maxRun).bytes();
    QCOMPARE(planName(plannedPlan(patchCase.oldData, quint64(patchCase.newData.size()), diffBytes,
                                  &zstdDecompressPlugin, size_t(memSize))),
             planName(plan));
    dpatch_TStreamInput diff;
    dpatch_memStreamInput_init(&diff, reinterpret_cast<const dpatch_byte*>(diffBytes.constData()),
                               reinterpret_cast<const dpatch_byte*>(diffBytes.constData()) + diffBytes.size());
    SequentialOutputStream out(quint64(patchCase.newData.size()));
    RecordingInputStream old(patchCase.oldData);
    MemoryCopier copier;
    // The owner is the copier itself, which MemoryCopier::copy casts back.
    copier.base = {&copier, MemoryCopier::copy};
    copier.oldData = &patchCase.oldData;
    copier.out = out.stream();
    copier.most = quint64(most);
    copier.declines = declines;
    GuardedMemory mem{size_t(memSize)};
    QVERIFY(patch_decompress_with_cache(out.stream(), old.stream(), &diff, &zstdDecompressPlugin, mem.begin(),
                                        mem.end(), &copier.base));
    QVERIFY(out.sequential);
    QVERIFY(out.written() == patchCase.newData);
    // every offer is long enough, and is old bytes as they are
    for (const PatchCover& offer : std::as_const(copier.offers)) {
        QVERIFY2(offer.length >= dpatch_kMinCopierLength, qPrintable(QString::number(offer.length)));
        QVERIFY(patchCase.oldData.mid(qsizetype(offer.oldPos), qsizetype(offer.length)) ==
                patchCase.newData.mid(qsizetype(offer.newPos), qsizetype(offer.length)));
    }
    // the unchanged stretches of at least 64 KiB, each offered until less than that is left of it
    quint64 copiable = 0;
    // The unchanged stretches of 64 KiB or more: 300 KiB whole, the 152599 bytes between the
    // changes at 1000 and 153600, and 70 KiB whole; the rest is shorter.
    for (quint64 stretch : {quint64(300 * 1024), quint64(150 * 1024 - 1001), quint64(70 * 1024)}) {
        while (stretch >= dpatch_kMinCopierLength) {
            // For example most 100000 on 307200 bytes takes 100000 three times and leaves 7200,
            // which is below the least and is not offered.
            const quint64 taken = most > 0 && stretch > quint64(most) ? quint64(most) : stretch;
            copiable += taken;
            stretch -= taken;
        }
    }
    // A declining copier copies nothing, though it must still have been offered stretches.
    QCOMPARE(copier.copied, declines ? quint64(0) : copiable);
    if (declines)
        QVERIFY(!copier.offers.isEmpty());
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestCompressedPatch)
#include "TestCompressedPatch.moc"
