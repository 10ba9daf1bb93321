// The compression job through the real engine library and the task layer, on PDF files made
// by the tests: the task messages it sends, in order, and the file it writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTemporaryDir>
#include <functional>

#include "PdfFixtures.h"
#include "core/PdfOptimize.h"
#include "platform/Error.h"
#include "platform/Task.h"
#include "support/TestSupport.h"

namespace kestrano {
namespace {

using test::PdfContent;
using Messages = std::vector<std::pair<int, std::string>>;

// The title the job is expected to write when the source's title is missing or made only of ASCII
// blanks, tabs and line breaks.
const QString DefaultTitle = "create with Velquist Kestrano Free Version";

// A job that succeeds sends exactly these two messages, in this order: a notice naming the output,
// then the output path.
Messages Success(const QString& dest) {
    return {{jmNotice, ("PDF file \"" + dest + "\" successfully created!").toStdString()},
            {jmOutputFile, dest.toStdString()}};
}

class PdfOptimizeTest : public ::testing::Test {
protected:
    // Every test writes only inside this temporary folder, which is removed when the fixture ends.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    QString Path(const QString& name) const { return dir_.filePath(name); }

    // Runs the job in a task, as the drop window does, and gives the messages it sent.
    // `whileRunning` is called again and again until the task has ended. The source must be
    // the same afterwards, byte for byte.
    Messages Run(const QString& source, const QString& dest,
                 const std::function<void()>& whileRunning = {}) {
        // The source is read before the job starts, so the check after the job can show that the
        // job left it unchanged.
        const QByteArray before = test::ReadFile(source);
        Messages messages;
        // Set by taskTerminated; the wait below stops as soon as it becomes true.
        bool ended = false;
        TaskMonitor monitor;
        QObject::connect(&monitor, &TaskMonitor::taskMessage,
                         [&](const TaskControlPtr&, const TaskMessage& msg) {
                             messages.emplace_back(msg.MsgID, msg.MsgData.toStdString());
                         });
        QObject::connect(&monitor, &TaskMonitor::taskTerminated,
                         [&](const TaskControlPtr&) { ended = true; });
        // Run starts the job; this method then polls until taskTerminated has fired, so the
        // messages returned are complete.
        CreateTask(RunPDFOptimizeTask, "PDFOptimize")
            ->MonitorWith(monitor)
            .SetParameter("Source", source)
            .SetParameter("Dest", dest)
            .Run();
        // whileRunning is called on each poll until the task ends or two minutes pass, so tests
        // can watch the output and the folder while the job writes.
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                if (whileRunning) {
                    whileRunning();
                }
                return ended;
            },
            std::chrono::minutes(2)));
        EXPECT_EQ(test::ReadFile(source), before) << "the source was changed";
        return messages;
    }

    QTemporaryDir dir_;
};

// Producer and title rule: the producer is always replaced, and the title is replaced only when it
// is missing or holds nothing but ASCII whitespace.
TEST_F(PdfOptimizeTest, WritesTheCopyWithProducerAndTitleRule) {
    // Two U+00A0 characters; the case below shows they do not count as blank, so such a title is
    // kept.
    const QString nbsp(2, QChar(0x00A0));
    const struct {
        const char* name;
        std::optional<QString> title;
        QString expected;
    } cases[] = {
        {"missing", std::nullopt, DefaultTitle},
        {"empty", "", DefaultTitle},
        {"blanks, tabs, line breaks", " \t\r\n \n", DefaultTitle},
        {"word with blanks around it", "  Quarterly report \t", "  Quarterly report \t"},
        {"non-breaking spaces only", nbsp, nbsp},
        {"beyond ASCII", QString::fromUtf8("Bericht über Größen"),
         QString::fromUtf8("Bericht über Größen")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString source = Path("source.pdf");
        const QString dest = Path("source_NEW.pdf");
        // The output of the last case is deleted so that each case checks a freshly written file.
        QFile::remove(dest);
        // A different producer in the source shows that the job writes its own producer instead of
        // copying the source's.
        test::WritePdf(source, {.pages = 3, .title = c.title, .producer = "Another Producer"});

        EXPECT_EQ(Run(source, dest), Success(dest));
        ASSERT_TRUE(test::QpdfCheckPasses(dest));
        const test::PdfFacts facts = test::ReadPdf(dest);
        EXPECT_EQ(facts.pages, 3);
        EXPECT_EQ(facts.producer, "Velquist Software");
        EXPECT_EQ(facts.title, c.expected);
    }
}

// A source that needs a user password gets one notice and no output file.
TEST_F(PdfOptimizeTest, SourceThatNeedsAPasswordSendsOnlyFileIsEncrypted) {
    const QString source = Path("locked.pdf");
    const QString dest = Path("locked_NEW.pdf");
    test::WritePdf(source, {.userPassword = "user", .ownerPassword = "owner"});

    EXPECT_EQ(Run(source, dest), (Messages{{jmNotice, "File is encrypted!"}}));
    EXPECT_FALSE(QFile::exists(dest));
}

// With only an owner password the file opens without a password, so the job writes the copy as
// usual.
TEST_F(PdfOptimizeTest, SourceWithOnlyAnOwnerPasswordOpens) {
    const QString source = Path("owner.pdf");
    const QString dest = Path("owner_NEW.pdf");
    test::WritePdf(source, {.pages = 2, .ownerPassword = "owner"});

    EXPECT_EQ(Run(source, dest), Success(dest));
    ASSERT_TRUE(test::QpdfCheckPasses(dest));
    EXPECT_EQ(test::ReadPdf(dest).pages, 2);
}

// Plain text under a .pdf name, a file that does not exist and a folder named .pdf all end the job
// with no message and no output.
TEST_F(PdfOptimizeTest, SourceThatCannotBeOpenedSendsNothing) {
    QFile text(Path("text.pdf"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("This is plain text under a PDF name.\n");
    text.close();
    ASSERT_TRUE(QDir().mkdir(Path("folder.pdf")));

    for (const QString name : {"text.pdf", "missing.pdf", "folder.pdf"}) {
        SCOPED_TRACE(name.toStdString());
        const QString dest = Path("out_NEW.pdf");
        EXPECT_EQ(Run(Path(name), dest), Messages{});
        EXPECT_FALSE(QFile::exists(dest));
    }
}

// The repair warnings arrive as caption messages ahead of the two success messages.
TEST_F(PdfOptimizeTest, DamagedSourceReportsTheRepairAndStillWrites) {
    const QString source = Path("damaged.pdf");
    const QString dest = Path("damaged_NEW.pdf");
    test::WriteDamagedPdf(source, 4);

    const Messages messages = Run(source, dest);
    ASSERT_GE(messages.size(), 3u);
    // All messages except the last two, which are the success pair.
    const Messages log(messages.begin(), messages.end() - 2);
    for (const auto& [id, text] : log) {
        EXPECT_EQ(id, jmCaption);
        EXPECT_FALSE(text.empty());
    }
    EXPECT_EQ(Messages(messages.end() - 2, messages.end()), Success(dest));
    ASSERT_TRUE(test::QpdfCheckPasses(dest));
    EXPECT_EQ(test::ReadPdf(dest).pages, 4);

    // The same log, and nothing more, when the output cannot be written.
    const QString unwritable = Path("no/such/folder/damaged_NEW.pdf");
    // With an output folder that does not exist the job sends the same repair captions and then
    // nothing, neither a notice nor an output path.
    EXPECT_EQ(Run(source, unwritable), log);
    EXPECT_FALSE(QFile::exists(unwritable));
}

TEST_F(PdfOptimizeTest, ExistingOutputIsReplacedOnlyByACompleteFile) {
    const QString source = Path("big.pdf");
    const QString dest = Path("big_NEW.pdf");
    // 400 pages make the write long enough for the polling to look at the output several times
    // while the job runs.
    test::WritePdf(source, {.pages = 400});
    const QByteArray old = "an older output that must stay whole until it is replaced";
    QFile existing(dest);
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write(old);
    existing.close();

    // A failed job leaves it alone.
    const QString locked = Path("locked.pdf");
    test::WritePdf(locked, {.userPassword = "user", .ownerPassword = "owner"});
    // The encrypted source makes the job fail, and the old output must still hold its old bytes
    // afterwards.
    EXPECT_EQ(Run(locked, dest), (Messages{{jmNotice, "File is encrypted!"}}));
    EXPECT_EQ(test::ReadFile(dest), old);

    // While a job runs, the output is either the old file or the finished new one.
    QList<QByteArray> seen;
    EXPECT_EQ(Run(source, dest,
                  [&] {
                      const QByteArray now = test::ReadFile(dest);
                      // Only a change from the last snapshot is recorded, so a run of identical
                      // reads adds one entry.
                      if (seen.isEmpty() || seen.last() != now) {
                          seen << now;
                      }
                  }),
              Success(dest));
    const QByteArray finished = test::ReadFile(dest);
    for (const QByteArray& snapshot : seen) {
        EXPECT_TRUE(snapshot == old || snapshot == finished) << snapshot.size() << " bytes";
    }
    ASSERT_TRUE(test::QpdfCheckPasses(dest));
    EXPECT_EQ(test::ReadPdf(dest).pages, 400);
    // Hidden files are listed too, so any temporary file left in the folder would make this list
    // longer.
    EXPECT_EQ(QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{"big.pdf", "big_NEW.pdf", "locked.pdf"}));
}

// Expected bits are the source's bits with the umask's bits cleared, whether or not an output
// existed: 0644 with umask 077 gives 0600, 0751 with 027 gives 0750, and 0640 with 022 gives 0640
// even over an existing 0644 file.
TEST_F(PdfOptimizeTest, TheCopyGetsTheSourcesPermissionsWithinTheUmask) {
    const struct {
        mode_t source;
        mode_t umask;
        std::optional<mode_t> existingOutput;
        mode_t expected;
    } cases[] = {
        {0600, 022, std::nullopt, 0600},  // a private document stays private
        {0644, 077, std::nullopt, 0600},  // the umask takes away what it always does
        {0640, 022, 0644, 0640},          // an existing output gets the source's bits
        {0600, 022, 0666, 0600},         {0751, 027, std::nullopt, 0750},
    };
    const QString source = Path("private.pdf");
    const QString dest = Path("private_NEW.pdf");
    test::WritePdf(source, {.pages = 3});
    for (const auto& c : cases) {
        SCOPED_TRACE(QString::number(c.source, 8).toStdString() + " umask " +
                     QString::number(c.umask, 8).toStdString());
        QFile::remove(dest);
        if (c.existingOutput) {
            test::WritePdf(dest, {});
            ASSERT_EQ(chmod(QFile::encodeName(dest).constData(), *c.existingOutput), 0);
        }
        ASSERT_EQ(chmod(QFile::encodeName(source).constData(), c.source), 0);
        // umask applies to the whole process, so it is set just around the job and restored before
        // any check can fail.
        const mode_t saved = umask(c.umask);
        const Messages messages = Run(source, dest);
        umask(saved);
        EXPECT_EQ(messages, Success(dest));
        struct stat info {};
        ASSERT_EQ(stat(QFile::encodeName(dest).constData(), &info), 0);
        // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type bits
        // from st_mode.
        EXPECT_EQ(info.st_mode & 07777, c.expected);
    }
}

// Every name seen in the folder during the job is collected; after the output's own name is
// removed, only the source may remain.
TEST_F(PdfOptimizeTest, TheOutputHasNoNameUntilItIsComplete) {
    const QString source = Path("big.pdf");
    const QString dest = Path("big_NEW.pdf");
    test::WritePdf(source, {.pages = 400});
    // However often the folder is looked at while the job runs, it holds the source and at the
    // end the complete output, never a temporary file that a killed job would leave behind.
    QSet<QString> seen;
    EXPECT_EQ(Run(source, dest,
                  [&] {
                      for (const QString& name :
                           QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden)) {
                          seen.insert(name);
                      }
                  }),
              Success(dest));
    // The output's own name is allowed, so removing it leaves any temporary names the polling saw.
    seen.remove("big_NEW.pdf");
    QStringList names = seen.values();
    names.sort();
    EXPECT_EQ(names.join(u' ').toStdString(), "big.pdf");
    EXPECT_TRUE(test::QpdfCheckPasses(dest));
}

// The job driver, run as a program: one JSON line per file.
struct DriverRun {
    // Stays -1 until RunProgram has returned the driver's exit code.
    int exitCode = -1;
    QList<QJsonObject> files;
};

// Runs the driver and parses each non-empty line of its output as one JSON object per file; a line
// that is not an object fails the test and is still added, as an empty object.
DriverRun RunDriver(const QString& driver, const QStringList& arguments) {
    QString output;
    DriverRun run;
    run.exitCode = test::RunProgram(driver, arguments, &output);
    for (const QString& line : output.split('\n', Qt::SkipEmptyParts)) {
        const QJsonDocument json = QJsonDocument::fromJson(line.toUtf8());
        EXPECT_TRUE(json.isObject()) << line.toStdString();
        run.files << json.object();
    }
    return run;
}

// Turns a file record's "messages" array of {id, text} objects into the same pairs the task tests
// compare; a missing array gives no messages.
Messages MessagesOf(const QJsonObject& file) {
    Messages messages;
    for (const QJsonValue& msg : file["messages"].toArray()) {
        messages.emplace_back(msg["id"].toInt(), msg["text"].toString().toStdString());
    }
    return messages;
}

// Jobs that run at the same time each report on their own task's channel only.
TEST_F(PdfOptimizeTest, ConcurrentJobsKeepTheirMessagesApart) {
    // Four jobs run at once, each with its own monitor, and each job's messages must reach only
    // its own slot.
    constexpr int jobs = 4;
    std::vector<std::unique_ptr<TaskMonitor>> monitors;
    std::vector<Messages> messages(jobs);
    int ended = 0;
    for (int i = 0; i < jobs; ++i) {
        const QString source = Path(QString("job%1.pdf").arg(i));
        test::WritePdf(source, {.pages = 40});
        // Each monitor sits in its own unique_ptr, so the reference and the connections stay valid
        // when the vector grows and moves its pointers.
        auto& monitor = *monitors.emplace_back(std::make_unique<TaskMonitor>());
        QObject::connect(&monitor, &TaskMonitor::taskMessage,
                         [&messages, i](const TaskControlPtr&, const TaskMessage& msg) {
                             messages[i].emplace_back(msg.MsgID, msg.MsgData.toStdString());
                         });
        QObject::connect(&monitor, &TaskMonitor::taskTerminated,
                         [&ended](const TaskControlPtr&) { ++ended; });
        CreateTask(RunPDFOptimizeTask, "PDFOptimize")
            ->MonitorWith(monitor)
            .SetParameter("Source", source)
            .SetParameter("Dest", Path(QString("job%1_NEW.pdf").arg(i)))
            .Run();
    }
    // The tasks run together; the test waits until all four have ended before it compares any
    // messages.
    ASSERT_TRUE(test::WaitUntil([&] { return ended == jobs; }, std::chrono::minutes(2)));
    for (int i = 0; i < jobs; ++i) {
        EXPECT_EQ(messages[i], Success(Path(QString("job%1_NEW.pdf").arg(i)))) << "job " << i;
    }
}

TEST_F(PdfOptimizeTest, WithoutTheEngineLibraryOrOneOfItsExports) {
    // The driver copied into a folder of its own: alone, the binding finds no engine library;
    // beside a library without pdfOptimize, the job stops at the optimisation.
    const QString source = Path("source.pdf");
    test::WritePdf(source, {.pages = 2});
    // A library built without the pdfOptimize export, used for the second case.
    const QString variant = KESTRANO_VARIANTS_DIR "/no-optimize/libkestrano-pdfengine.so";
    const struct {
        const char* name;
        QString library;
        std::string expected;
    } cases[] = {
        {"no library", "", "Error: Cannot find libkestrano-pdfengine.so"},
        {"no pdfOptimize", variant, "Error loading function: \"pdfOptimize\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new, empty folder, so the first case's driver has no library beside it.
        QTemporaryDir bin;
        ASSERT_TRUE(bin.isValid());
        const QString driver = bin.filePath("kestrano-driver");
        ASSERT_TRUE(QFile::copy(KESTRANO_BIN_DIR "/kestrano-driver", driver));
        if (!c.library.isEmpty()) {
            ASSERT_TRUE(QFile::copy(c.library, bin.filePath("libkestrano-pdfengine.so")));
        }

        const DriverRun run = RunDriver(driver, {source});
        // Either failure gives exit code 1 and one file record with a single caption and written
        // set to false.
        EXPECT_EQ(run.exitCode, 1);
        ASSERT_EQ(run.files.size(), 1);
        EXPECT_EQ(MessagesOf(run.files[0]), (Messages{{jmCaption, c.expected}}));
        EXPECT_FALSE(run.files[0]["written"].toBool());
        // The driver was given no --out folder, and nothing may appear beside the source.
        EXPECT_FALSE(QFile::exists(Path("source_NEW.pdf")));
    }
}

// A folder argument is searched into subfolders, .pdf is matched in either case, and other files
// are skipped; all outputs go straight into the --out folder.
TEST_F(PdfOptimizeTest, DriverRunsEveryPdfOfAFolderIntoTheOutputFolder) {
    ASSERT_TRUE(QDir().mkpath(Path("in/sub")));
    ASSERT_TRUE(QDir().mkpath(Path("out")));
    test::WritePdf(Path("in/b.pdf"), {.pages = 2});
    test::WritePdf(Path("in/sub/a.PDF"), {.pages = 1});
    QFile text(Path("in/notes.txt"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.close();

    const DriverRun run =
        RunDriver(KESTRANO_BIN_DIR "/kestrano-driver", {"--out", Path("out"), Path("in")});
    EXPECT_EQ(run.exitCode, 0);
    ASSERT_EQ(run.files.size(), 2);
    const QStringList sources{Path("in/b.pdf"), Path("in/sub/a.PDF")};
    // The output name keeps the source's extension as written: sub/a.PDF gives out/a_NEW.PDF, and
    // the subfolder is not repeated under out.
    const QStringList dests{Path("out/b_NEW.pdf"), Path("out/a_NEW.PDF")};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject& file = run.files[i];
        EXPECT_EQ(file["source"].toString(), sources[i]);
        EXPECT_EQ(file["dest"].toString(), dests[i]);
        EXPECT_EQ(MessagesOf(file), Success(dests[i]));
        EXPECT_TRUE(file["written"].toBool());
        // bytes_in and bytes_out must match the real sizes of the source and the output file.
        EXPECT_EQ(file["bytes_in"].toInteger(), QFileInfo(sources[i]).size());
        EXPECT_EQ(file["bytes_out"].toInteger(), QFileInfo(dests[i]).size());
        // The duration must be present as a JSON number and may be zero, though never negative.
        ASSERT_TRUE(file["seconds"].isDouble());
        EXPECT_GE(file["seconds"].toDouble(), 0.0);
        EXPECT_TRUE(test::QpdfCheckPasses(dests[i]));
    }
}

}  // namespace
}  // namespace kestrano
