// The windowed program on its own X server, with and without a window
// manager, driven by real input (xdotool through the XTest extension): what a
// user sees and can do, not what the widgets claim. Each test stands for one
// way the window once failed its user.

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileSystemModel>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolTip>
#include <QTreeView>

#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "library/include/korveld.h"
#include "program/core/ContentHash.h"
#include "program/core/FileCipher.h"
#include "tests/gui/GuiHarness.h"
#include "tests/gui/RealInput.h"
#include "tests/support/FileMaker.h"

namespace {

using guitest::Manager;
using guitest::WindowedProgram;
using namespace std::chrono_literals;

// What a test does while the program works in its own event loops (the
// batch, a modal dialog): steps polled on a timer, in order, each until it
// holds or its time is up. A step that times out fails the test with its
// description, and from then on every box and dialog is closed so that the
// program can come back to the test.
class Script {
public:
    struct Step {
        std::string what;
        std::function<bool()> done;
        std::chrono::milliseconds within = 5000ms;
    };

    explicit Script(std::vector<Step> steps) : m_steps(std::move(steps)) {
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
        m_timer.start(20);
        m_clock.start();
    }
    bool finished() const { return m_next >= m_steps.size(); }
    bool failed() const { return m_failed; }

    // Waits until the script and `done` are both through (or fails).
    void runUntil(const std::function<bool()>& done, int timeoutMs = 60000) {
        EXPECT_TRUE(guitest::waitUntil([&] { return finished() && done(); }, timeoutMs))
            << "the program did not come back; the script stopped at step " << m_next;
    }

private:
    void tick() {
        if (m_failed) {
            rescue();
            return;
        }
        if (finished()) return;
        const Step& step = m_steps[m_next];
        if (step.done()) {
            ++m_next;
            m_clock.restart();
        } else if (m_clock.elapsed() > step.within.count()) {
            ADD_FAILURE() << step.what;
            m_failed = true;
            m_next = m_steps.size();
        }
    }
    static void rescue() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible()) continue;
            if (auto* box = qobject_cast<QMessageBox*>(widget))
                box->done(QMessageBox::No);
            else if (auto* progress = qobject_cast<QProgressDialog*>(widget))
                progress->cancel();
            else if (auto* dialog = qobject_cast<QDialog*>(widget))
                dialog->reject();
        }
    }

    std::vector<Step> m_steps;
    std::size_t m_next = 0;
    bool m_failed = false;
    QTimer m_timer;
    QElapsedTimer m_clock;
};

// The check of a file's whole contents.
std::uint64_t contentHashOf(const std::string& path) {
    core::ContentHash hash;
    std::ifstream in(path, std::ios::binary);
    std::vector<char> block(1u << 20);
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0)
        hash.add(block.data(), static_cast<std::size_t>(in.gcount()));
    return hash.value();
}

QMessageBox* shownBox() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) return box;
    return nullptr;
}

QWidget* shownWindow(const char* name) {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->objectName() == QLatin1String(name)) return widget;
    return nullptr;
}

// A step that holds once `ms` have passed since it was first asked.
std::function<bool()> pause(std::chrono::milliseconds ms) {
    auto since = std::make_shared<QElapsedTimer>();
    return [since, ms] {
        if (!since->isValid()) since->start();
        return since->elapsed() >= ms.count();
    };
}

// A step that gives real input once and then holds when `effect` does.
std::function<bool()> input(std::function<bool()> give, std::function<bool()> effect) {
    auto given = std::make_shared<bool>(false);
    return [given, give = std::move(give), effect = std::move(effect)] {
        if (!*given) {
            *given = true;
            EXPECT_TRUE(give()) << "xdotool failed";
        }
        return effect();
    };
}

class RealWindow : public ::testing::TestWithParam<Manager> {
protected:
    void SetUp() override {
        if (!guitest::onRealDisplay()) GTEST_SKIP() << "no X server for real input (Debian package xvfb)";
        if (!guitest::haveXdotool()) GTEST_SKIP() << "xdotool is not installed (Debian package xdotool)";
        manager = std::make_unique<guitest::WindowManager>(GetParam());
        if (GetParam() == Manager::Openbox && !manager->running())
            GTEST_SKIP() << "openbox is not installed (Debian package openbox)";
    }
    void TearDown() override { manager.reset(); }

    std::unique_ptr<guitest::WindowManager> manager;
};

std::string managerName(const ::testing::TestParamInfo<Manager>& info) {
    return info.param == Manager::None ? "WithoutWindowManager" : "UnderOpenbox";
}

void select(WindowedProgram& program, const std::vector<std::string>& names) {
    auto* list = program.find<QListWidget>("FilesLst");
    list->clearSelection();
    for (const std::string& name : names) {
        const auto items = list->findItems(QString::fromStdString(name), Qt::MatchExactly);
        ASSERT_EQ(items.size(), 1) << name;
        items.front()->setSelected(true);
        list->setCurrentItem(items.front(), QItemSelectionModel::Select);
    }
}

// ---- the boxes of a batch ------------------------------------------------------

// A box of a batch is answered by the user at once: it is in front (a click
// on its button reaches it) and has the keyboard (Return reaches it), also
// after the moment at which the progress dialog comes up.
TEST_P(RealWindow, TheBoxesOfABatchAreInFrontAndTakeClicksAndReturn) {
    guitest::ProgramOptions options;
    options.realBoxes = true;
    options.keys = {{"HARBOUR", "HARBOURLIGHTS"}};
    WindowedProgram program(options);
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) program.makeFile(name, 3000);
    program.start();
    core::ui::TMainFrm& frm = program.windows->MainFrm;
    program.find<QComboBox>("KeysCmb")->setEditText(QStringLiteral("HARBOUR"));

    // A double click asks before it encrypts; Yes by mouse.
    select(program, {"a.txt"});
    QPointer<QMessageBox> box;
    std::vector<QString> texts;
    auto boxShown = [&] {
        box = shownBox();
        if (box) texts.push_back(box->text());
        return box != nullptr;
    };
    auto boxGone = [&] { return box == nullptr || !box->isVisible(); };
    bool batchDone = false;
    {
        Script script(
            {{"the question did not appear", boxShown},
             {"", pause(800ms)},
             {"the question is not the active window", [&] { return box && box->isActiveWindow(); }, 1000ms},
             {"a click on Yes did not reach the question",
              input([&] { return guitest::clickAt(guitest::onScreen(box->button(QMessageBox::Yes))); }, boxGone),
              3000ms}});
        QTimer::singleShot(0, &frm, [&] {
            frm.FilesLstDblClick();
            batchDone = true;
        });
        script.runUntil([&] { return batchDone; });
    }
    EXPECT_EQ(CHECKMARK(program.file("a.txt").c_str()), 40);

    // Decrypting two plain files: two error boxes, one closed with Return,
    // the other with a click on OK.
    select(program, {"b.txt", "c.txt"});
    batchDone = false;
    texts.clear();
    {
        Script script(
            {{"the first error box did not appear", boxShown},
             {"", pause(800ms)},
             {"Return did not reach the first error box", input([] { return guitest::pressKey("Return"); }, boxGone),
              3000ms},
             {"the second error box did not appear", boxShown},
             {"", pause(800ms)},
             {"a click on OK did not reach the second error box",
              input([&] { return guitest::clickAt(guitest::onScreen(box->button(QMessageBox::Ok))); }, boxGone),
              3000ms}});
        QTimer::singleShot(0, &frm, [&] {
            frm.DecryptBtnClick();
            batchDone = true;
        });
        script.runUntil([&] { return batchDone; });
    }
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_TRUE(texts[0].endsWith(QStringLiteral("File Already Dec !"))) << texts[0].toStdString();
    EXPECT_TRUE(texts[0].startsWith(QString::fromStdString(program.file("c.txt")))) << texts[0].toStdString();
    EXPECT_TRUE(texts[1].startsWith(QString::fromStdString(program.file("b.txt")))) << texts[1].toStdString();
}

// ---- Escape ----------------------------------------------------------------------

TEST_P(RealWindow, EscapeClosingADropDownListKeepsTheProgramAndOnTheWindowQuits) {
    guitest::ProgramOptions options;
    options.keys = {{"HARBOUR", "HARBOURLIGHTS"}};
    WindowedProgram program(options);
    program.makeFile("a.txt", 100);
    program.start();
    core::ui::TMainFrm& frm = program.windows->MainFrm;
    // Without a window manager nothing gives a window the focus but itself.
    frm.activateWindow();
    ASSERT_TRUE(guitest::waitUntil([&] { return frm.isActiveWindow(); }, 5000)) << "the window never got the focus";
    for (const char* name : {"MethodCmb", "KeysCmb", "DriveCmb"}) {
        auto* combo = program.find<QComboBox>(name);
        ASSERT_TRUE(guitest::clickAt(guitest::onScreen(combo, QPoint(combo->width() - 8, combo->height() / 2))));
        ASSERT_TRUE(guitest::waitUntil([] { return QApplication::activePopupWidget() != nullptr; }, 3000))
            << name << ": the list did not open";
        ASSERT_TRUE(guitest::pressKey("Escape"));
        EXPECT_TRUE(guitest::waitUntil([] { return QApplication::activePopupWidget() == nullptr; }, 3000))
            << name << ": Escape did not close the list";
        QTest::qWait(300);
        EXPECT_EQ(frm.exitStep(), 0) << name << ": Escape that closed the list quits the program";
        EXPECT_TRUE(frm.isVisible());
    }
    // Escape that reaches the window itself still quits.
    ASSERT_TRUE(guitest::clickAt(guitest::onScreen(program.find<QListWidget>("FilesLst"))));
    QTest::qWait(200);
    ASSERT_TRUE(guitest::pressKey("Escape"));
    EXPECT_TRUE(guitest::waitUntil([&] { return frm.exitStep() > 0; }, 3000)) << "Escape on the window did not quit";
}

// ---- Help from a modal dialog ---------------------------------------------------

TEST_P(RealWindow, HelpOpenedFromAModalDialogIsInFrontAndTakesInput) {
    guitest::ProgramOptions options;
    options.realHelp = true;
    WindowedProgram program(options);
    program.start();
    core::ui::TMainFrm& frm = program.windows->MainFrm;
    // Help opened once from the window itself first: the help window exists
    // already when the dialog asks for it.
    program.shownHelp.showTopic(&frm, 15);
    ASSERT_TRUE(guitest::waitUntil([] { return shownWindow("HelpFrm") != nullptr; }, 3000));
    shownWindow("HelpFrm")->close();

    int clicksInHelp = 0;
    struct ClickCounter final : QObject {
        int& count;
        explicit ClickCounter(int& c) : count(c) {}
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::MouseButtonPress) ++count;
            return false;
        }
    } counter(clicksInHelp);
    QPointer<QWidget> optionsFrm;
    QPointer<QWidget> help;
    bool dialogDone = false;
    {
        Script script(
            {{"the options dialog did not open",
              [&] {
                  optionsFrm = QApplication::activeModalWidget();
                  return optionsFrm && optionsFrm->objectName() == QLatin1String("OptionsFrm") &&
                         optionsFrm->isActiveWindow();
              }},
             {"a click on Help did not open the help window",
              input([&] { return guitest::clickAt(guitest::onScreen(optionsFrm->findChild<QPushButton*>("HelpBtn"))); },
                    [&] {
                        help = shownWindow("HelpFrm");
                        return help != nullptr;
                    })},
             {"", pause(500ms)},
             {"the help window did not take a click (it is behind the dialog or blocked by it)",
              input(
                  [&] {
                      auto* text = help->findChild<QTextBrowser*>("HelpTxt");
                      text->viewport()->installEventFilter(&counter);
                      return guitest::clickAt(guitest::onScreen(text->viewport()));
                  },
                  [&] { return clicksInHelp > 0; }),
              3000ms},
             {"the help window is not the active window", [&] { return help && help->isActiveWindow(); }, 2000ms},
             {"", [&] {
                  help->close();
                  optionsFrm->close();
                  return true;
              }}});
        QTimer::singleShot(0, &frm, [&] {
            frm.ToolsBtnClick();
            dialogDone = true;
        });
        script.runUntil([&] { return dialogDone; });
    }
}

INSTANTIATE_TEST_SUITE_P(Managers, RealWindow, ::testing::Values(Manager::None, Manager::Openbox), managerName);

// ---- the file list follows the disk, names can be read whole -------------------

class RealDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (!guitest::onRealDisplay()) GTEST_SKIP() << "no X server for real input (Debian package xvfb)";
        if (!guitest::haveXdotool()) GTEST_SKIP() << "xdotool is not installed (Debian package xdotool)";
    }
};

QListWidgetItem* listed(WindowedProgram& program, const std::string& name) {
    const auto items = program.find<QListWidget>("FilesLst")->findItems(QString::fromStdString(name), Qt::MatchExactly);
    return items.size() == 1 ? items.front() : nullptr;
}

TEST_F(RealDisplay, TheFileListFollowsTheShownDirectoryAndKeepsTheSelection) {
    guitest::ProgramOptions options;
    options.keys = {{"HARBOUR", "HARBOURLIGHTS"}};
    WindowedProgram program(options);
    program.makeFile("a.txt", 2000);
    program.makeFile("b.txt", 2000);
    program.start();
    select(program, {"b.txt"});
    const QImage plainMark = listed(program, "a.txt")->icon().pixmap(16).toImage();

    // Another program creates a file and encrypts one in the shown directory.
    program.makeFile("new.txt", 500);
    EXPECT_TRUE(guitest::waitUntil([&] { return listed(program, "new.txt") != nullptr; }, 3000))
        << "a new file did not appear in the list";
    const std::string a = program.file("a.txt");
    std::int16_t key = CONVERT_TO_WORD("HARBOURLIGHTS   ");
    std::uint8_t level = 0;
    ASSERT_EQ(ENCRYPTION_BY_WORD(a.c_str(), key, &level), 0);
    const std::uint8_t name[16] = {'H', 'A', 'R', 'B', 'O', 'U', 'R', ' '};
    const std::uint8_t mark[4] = {'0', '0', '0', 0};
    ASSERT_EQ(ADDHEADER(a.c_str(), name, &level, mark, key), 0);
    EXPECT_TRUE(guitest::waitUntil(
        [&] { return listed(program, "a.txt") && listed(program, "a.txt")->icon().pixmap(16).toImage() != plainMark; },
        3000))
        << "the file encrypted outside did not get its mark";
    std::filesystem::remove(program.file("new.txt"));
    EXPECT_TRUE(guitest::waitUntil([&] { return listed(program, "new.txt") == nullptr; }, 3000))
        << "a removed file stayed in the list";
    ASSERT_NE(listed(program, "b.txt"), nullptr);
    EXPECT_TRUE(listed(program, "b.txt")->isSelected()) << "the selection was lost";
    EXPECT_FALSE(listed(program, "a.txt")->isSelected());
    EXPECT_TRUE(program.find<QWidget>("DecryptBtn")->isEnabled());
}

TEST_F(RealDisplay, APointerOverALongNameShowsTheWholeName) {
    const std::string longFile = "minutes of the harbour board meeting about the new quay and its moorings.txt";
    const std::string longDirectory = "correspondence with the pilots association about the winter rota";
    WindowedProgram program;
    program.makeFile(longFile, 100);
    std::filesystem::create_directory(program.file(longDirectory));
    program.start();
    core::ui::TMainFrm& frm = program.windows->MainFrm;
    // Tooltips are for the active window; without a window manager nothing
    // but the window itself makes it active.
    frm.activateWindow();
    ASSERT_TRUE(guitest::waitUntil([&] { return frm.isActiveWindow(); }, 5000));

    auto* list = program.find<QListWidget>("FilesLst");
    QListWidgetItem* item = listed(program, longFile);
    ASSERT_NE(item, nullptr);
    ASSERT_GT(QFontMetrics(list->font()).horizontalAdvance(QString::fromStdString(longFile)), list->viewport()->width())
        << "the name is not cut";
    const QRect row = list->visualItemRect(item);
    ASSERT_TRUE(guitest::moveTo(guitest::onScreen(list->viewport(), QPoint(row.left() + 40, row.center().y()))));
    EXPECT_TRUE(guitest::waitUntil(
        [&] { return QToolTip::isVisible() && QToolTip::text() == QString::fromStdString(longFile); }, 6000))
        << "no tooltip with the file's whole name; shown: " << QToolTip::text().toStdString();

    auto* tree = program.find<QTreeView>("DirLst");
    auto* model = qobject_cast<QFileSystemModel*>(tree->model());
    ASSERT_NE(model, nullptr);
    const QModelIndex current = model->index(QString::fromStdString(program.dir.path().string()));
    tree->expand(current);
    QModelIndex child;
    ASSERT_TRUE(guitest::waitUntil(
        [&] {
            child = model->index(QString::fromStdString(program.file(longDirectory)));
            tree->scrollTo(child);
            return child.isValid() && tree->visualRect(child).isValid();
        },
        4000));
    // The tree shows the current folder again as the folders of its parent
    // arrive (a crowded /tmp takes a while), which moves its rows: the
    // pointer goes where the row is now, again until the tip names it.
    const QString wanted = QString::fromStdString(longDirectory);
    bool named = false;
    for (int attempt = 0; attempt < 6 && !named; ++attempt) {
        tree->scrollTo(child);
        guitest::settle();
        const QRect cell = tree->visualRect(child);
        // Away first (onto the brand, which has no tip), so that the tip is
        // asked for anew.
        ASSERT_TRUE(guitest::moveTo(guitest::onScreen(program.find<QWidget>("BrandLbl"))));
        QTest::qWait(150);
        ASSERT_TRUE(guitest::moveTo(guitest::onScreen(tree->viewport(), QPoint(cell.left() + 30, cell.center().y()))));
        named = guitest::waitUntil([&] { return QToolTip::isVisible() && QToolTip::text() == wanted; }, 2000);
    }
    EXPECT_TRUE(named) << "no tooltip with the directory's whole name; shown: " << QToolTip::text().toStdString();
}

// ---- a large batch ----------------------------------------------------------------

// The bytes the calling thread has handed to write calls so far.
std::uint64_t bytesThisThreadWrote() {
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "wchar:") return value;
    }
    ADD_FAILURE() << "no write count in /proc/thread-self/io";
    return 0;
}

// The cipher library, with a watch on the Blowfish pass that adds the
// header: the stop the program sets reaches the pass through a relay, which
// notes how much the pass's thread had written the moment before the pass
// could see it. What the pass writes after that shows whether it ended
// between two chunks or went on with its work.
class StopWatchingCipher final : public core::FileCipher {
public:
    std::int16_t checkMark(core::OpenFile& file) override { return library().checkMark(file); }
    std::int16_t headerKeyName(core::OpenFile& file, std::array<char, 17>& keyName) override {
        return library().headerKeyName(file, keyName);
    }
    std::int16_t headerKeyWord(core::OpenFile& file, std::int16_t& keyWord) override {
        return library().headerKeyWord(file, keyWord);
    }
    std::int16_t headerLevel(core::OpenFile& file, std::uint8_t& level) override {
        return library().headerLevel(file, level);
    }
    std::int16_t wordEncryptAddingHeader(core::OpenFile& file, std::int16_t keyWord, std::uint8_t level,
                                         const std::array<std::uint8_t, 16>& keyName, const char* methodMark,
                                         const std::atomic<bool>* stop) override {
        return library().wordEncryptAddingHeader(file, keyWord, level, keyName, methodMark, stop);
    }
    std::int16_t blowfishEncryptAddingHeader(core::OpenFile& file, const char* keyText, std::uint8_t level,
                                             const std::array<std::uint8_t, 16>& keyName, const char* methodMark,
                                             std::int16_t keyWord, const std::atomic<bool>* stop) override {
        if (stop == nullptr) {
            return library().blowfishEncryptAddingHeader(file, keyText, level, keyName, methodMark, keyWord, stop);
        }
        // The pass on one processor, its helper threads too (they take the
        // thread's affinity as they start): it then takes long enough, even
        // on a busy machine, for a click on Cancel to arrive while it runs.
        cpu_set_t all;
        const bool pinned = ::sched_getaffinity(0, sizeof all, &all) == 0;
        if (pinned) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(static_cast<unsigned>(std::max(0, ::sched_getcpu())), &one);
            (void)::sched_setaffinity(0, sizeof one, &one);
        }
        m_stop = stop;
        const bool stoppedAlready = stop->load();
        const std::uint64_t atStart = bytesThisThreadWrote();
        std::atomic<bool> seen = stoppedAlready;
        std::atomic<bool> over = stoppedAlready;
        std::atomic<std::uint64_t> writtenAtStop = atStart;
        const pid_t worker = static_cast<pid_t>(::gettid());
        m_passWritten = 0;
        std::thread relay([&] {
            while (!over) {
                if (stop->load()) {
                    writtenAtStop = bytesWrittenBy(worker);
                    seen = true;
                    return;
                }
                m_passWritten = bytesWrittenBy(worker) - atStart;
                std::this_thread::sleep_for(1ms);
            }
        });
        const std::int16_t result =
            library().blowfishEncryptAddingHeader(file, keyText, level, keyName, methodMark, keyWord, &seen);
        const std::uint64_t atEnd = bytesThisThreadWrote();
        if (pinned) (void)::sched_setaffinity(0, sizeof all, &all);
        over = true;
        relay.join();
        m_passes.push_back(
            {result, stoppedAlready, seen.load(), atEnd - atStart, seen ? atEnd - writtenAtStop.load() : 0});
        m_stop = nullptr;
        return result;
    }
    std::int16_t wordDecryptRemovingHeader(core::OpenFile& file, std::int16_t keyWord, std::uint8_t level,
                                           const std::atomic<bool>* stop) override {
        return library().wordDecryptRemovingHeader(file, keyWord, level, stop);
    }
    std::int16_t blowfishDecryptRemovingHeader(core::OpenFile& file, const char* keyText, std::uint8_t level,
                                               const std::atomic<bool>* stop) override {
        return library().blowfishDecryptRemovingHeader(file, keyText, level, stop);
    }
    std::int16_t wipe(core::OpenFile& file, const char* keyText) override { return library().wipe(file, keyText); }
    void forgetKeySchedule() noexcept override { library().forgetKeySchedule(); }

    struct Pass {
        std::int16_t result;
        bool stopBefore;  // the stop was set before the pass began
        bool stopSeen;
        std::uint64_t written;     // by the pass, in all
        std::uint64_t afterStop;   // by the pass once it could see the stop
    };
    // Written only by the batch's thread, read once the batch is over.
    std::vector<Pass> m_passes;
    // The stop of the pass under way, null between passes, and what the
    // pass has written so far (until it could see the stop).
    std::atomic<const std::atomic<bool>*> m_stop = nullptr;
    std::atomic<std::uint64_t> m_passWritten = 0;

private:
    static core::FileCipher& library() { return core::LibraryCipher::instance(); }

    // What another thread of this process has handed to write calls.
    static std::uint64_t bytesWrittenBy(pid_t tid) {
        std::ifstream io("/proc/self/task/" + std::to_string(tid) + "/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value) {
            if (key == "wchar:") return value;
        }
        return 0;
    }
};

// While a large file is worked the window paints and the progress shows the
// file's bytes; Cancel, clicked as the next file is at hand, takes effect
// at once: the file at hand is stopped in its pass between two chunks and
// restored (or finished, when past it), no later pass writes anything, the
// rest is left as it was, and a box says how many files were processed.
// Cancel during one large file alone stops its pass between two chunks and
// ends the batch with the file as it was.
TEST_F(RealDisplay, TheWindowPaintsDuringALargeFileAndCancelStopsAtOnce) {
    StopWatchingCipher cipher;
    guitest::ProgramOptions options;
    options.keys = {{"HARBOUR", "HARBOURLIGHTS"}};
    options.cipher = &cipher;
    WindowedProgram program(options);
    // Run from the last selected to the first: the large file first. A
    // group of backups holds 64 MB: the large file alone, then two and two
    // of the others.
    const std::vector<std::string> order = {"z-large.txt", "s5.txt", "s4.txt", "s3.txt", "s2.txt", "s1.txt"};
    for (const std::string& name : order) {
        testsupport::makeSparseFile(program.file(name), name == "z-large.txt" ? 300u << 20 : 48u << 20);
        testsupport::writeAt(program.file(name), 4321, testsupport::bytesOf("marker of " + name));
    }
    // For a second batch of this one file alone, stopped in its pass.
    const std::string huge = program.file("y-huge.txt");
    testsupport::makeSparseFile(huge, 600u << 20);
    for (const std::uint64_t at :
         {std::uint64_t{0}, std::uint64_t{7} << 20, std::uint64_t{333} << 20, (std::uint64_t{600} << 20) - 9})
        testsupport::writeAt(huge, at, testsupport::bytesOf(("huge@" + std::to_string(at)).substr(0, 9)));
    const std::uint64_t hugeHash = contentHashOf(huge);
    program.start();
    core::ui::TMainFrm& frm = program.windows->MainFrm;
    frm.activateWindow();
    program.find<QComboBox>("KeysCmb")->setEditText(QStringLiteral("HARBOUR"));
    select(program, {"s1.txt", "s2.txt", "s3.txt", "s4.txt", "s5.txt", "z-large.txt"});

    struct PaintCounter final : QObject {
        int count = 0;
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint) ++count;
            return false;
        }
    } paints;
    frm.centralWidget()->installEventFilter(&paints);
    QTimer repaint;
    QObject::connect(&repaint, &QTimer::timeout, [&] { frm.centralWidget()->update(); });

    QPointer<QWidget> progress;
    auto fileShown = [&](const char* name) {
        auto* label = progress ? progress->findChild<QLabel*>("FileLbl") : nullptr;
        return label != nullptr && label->text().startsWith(QLatin1String(name));
    };
    std::set<int> fileGaugeValues;
    int paintsBefore = 0;
    int paintsDuringLarge = 0;
    QElapsedTimer sinceCancel;
    bool batchDone = false;
    qint64 cancelToEnd = -1;
    {
        Script script({{"the progress dialog did not come up",
                        [&] {
                            progress = shownWindow("BatchPrg");
                            if (progress) {
                                paintsBefore = paints.count;
                                repaint.start(30);
                            }
                            return progress != nullptr;
                        }},
                       {"the large file never was the file at hand", [&] { return fileShown("z-large.txt"); }},
                       {"the large file took too long",
                        [&] {
                            if (!progress) return false;
                            if (auto* gauge = progress->findChild<QProgressBar*>("FileGge");
                                gauge != nullptr && fileShown("z-large.txt"))
                                fileGaugeValues.insert(gauge->value());
                            // Done once a later file is at hand.
                            if (fileShown("z-large.txt") || !fileShown("s")) return false;
                            paintsDuringLarge = paints.count - paintsBefore;
                            return true;
                        },
                        30000ms},
                       {"a click on Cancel did not reach the progress dialog",
                        input(
                            [&] {
                                sinceCancel.start();
                                return progress && guitest::clickAt(guitest::onScreen(
                                                       progress->findChild<QPushButton*>("CancelBtn")));
                            },
                            [&] { return !progress || !progress->findChild<QPushButton*>("CancelBtn")->isEnabled(); }),
                        2000ms},
                       {"the batch did not end after Cancel", [&] { return batchDone; }, 20000ms}});
        QTimer::singleShot(0, &frm, [&] {
            frm.EncryptBtnClick();
            cancelToEnd = sinceCancel.isValid() ? sinceCancel.elapsed() : -1;
            batchDone = true;
        });
        script.runUntil([&] { return batchDone; }, 90000);
    }
    repaint.stop();
    EXPECT_GE(paintsDuringLarge, 10) << "the window did not paint while the large file was worked";
    std::size_t between = 0;
    for (int value : fileGaugeValues) between += value > 0 && value < 1000;
    EXPECT_GE(between, 3u) << "the progress did not show the bytes of the large file as they were done";
    EXPECT_GE(cancelToEnd, 0);
    // Cancel took effect at once: a pass under way wrote no more than the
    // chunk being worked and the one read ahead (the library's chunks are
    // 1,024,000 bytes) once it could see the stop, and a pass begun after
    // it wrote nothing. A pass whose last chunks those were ends whole: its
    // header, written last, completes the file.
    ASSERT_FALSE(cipher.m_passes.empty());
    for (const StopWatchingCipher::Pass& pass : cipher.m_passes) {
        if (pass.stopBefore) {
            EXPECT_EQ(pass.written, 0u) << "a pass begun after Cancel wrote " << pass.written << " bytes";
        } else if (pass.stopSeen) {
            const std::uint64_t completing = pass.result == core::FileCipher::kStopped ? 0 : KORVELD_HEADER_SIZE;
            EXPECT_LE(pass.afterStop, std::uint64_t{2} * 1024000 + completing)
                << "a pass wrote " << pass.afterStop << " bytes after it could see the stop";
        }
    }
    // The end waits for the disk to have the changed files (one sync).
    EXPECT_LE(cancelToEnd, 10000) << "the batch ended " << cancelToEnd << " ms after Cancel";

    // Encrypted files form the front of the order, the others are as they were.
    std::size_t encrypted = 0;
    for (const std::string& name : order) {
        const std::string path = program.file(name);
        const std::int16_t mark = CHECKMARK(path.c_str());
        EXPECT_TRUE(mark == KORVELD_MARK_BLOWFISH || mark == KORVELD_MARK_NONE) << name;
        if (mark == KORVELD_MARK_BLOWFISH) {
            EXPECT_EQ(encrypted, static_cast<std::size_t>(&name - order.data())) << name << " after a file left";
            ++encrypted;
        } else {
            EXPECT_EQ(testsupport::readAt(path, 4321, 10 + name.size()), testsupport::bytesOf("marker of " + name))
                << name;
        }
        EXPECT_FALSE(std::filesystem::exists(program.file(name.substr(0, name.size() - 4) + ".dec"))) << name;
    }
    EXPECT_GE(encrypted, 1u);
    EXPECT_LE(encrypted, 4u);
    const std::vector<QString> plain = program.boxes.texts(guitest::RecordingReporter::Kind::Plain);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain.front(), QStringLiteral("Run Stopped !\n\r%1 of 6 Files Processed.").arg(encrypted));
    EXPECT_TRUE(frm.centralWidget()->isEnabled());

    // One large file alone: Cancel while its cipher pass is under way stops
    // the pass between two chunks and brings the file back from its backup,
    // rather than finishing the pass. How long the restore then takes
    // depends on the machine's load and is the benchmarks' business; what
    // is checked is what the pass wrote once it could see the stop.
    select(program, {"y-huge.txt"});
    progress.clear();
    batchDone = false;
    cancelToEnd = -1;
    sinceCancel.invalidate();
    const std::size_t passesBefore = cipher.m_passes.size();
    bool stopSetByCancel = false;
    {
        Script script({{"the progress dialog did not come up for the large file",
                        [&] {
                            progress = shownWindow("BatchPrg");
                            return progress != nullptr;
                        }},
                       // Its backup made and its pass begun: its first chunk written.
                       {"the pass over the large file never began",
                        [&] { return cipher.m_stop.load() != nullptr && cipher.m_passWritten >= 1024000; },
                        30000ms},
                       {"a click on Cancel did not reach the progress dialog",
                        input(
                            [&] {
                                sinceCancel.start();
                                return progress && guitest::clickAt(guitest::onScreen(
                                                       progress->findChild<QPushButton*>("CancelBtn")));
                            },
                            [&] {
                                if (progress && progress->findChild<QPushButton*>("CancelBtn")->isEnabled()) {
                                    return false;
                                }
                                // The click that disabled Cancel has set the stop of
                                // the pass under way (if the pass was not over).
                                const std::atomic<bool>* stop = cipher.m_stop.load();
                                stopSetByCancel = stop == nullptr || stop->load();
                                return true;
                            }),
                        2000ms},
                       {"the batch did not end after Cancel", [&] { return batchDone; }, 20000ms}});
        QTimer::singleShot(0, &frm, [&] {
            frm.EncryptBtnClick();
            cancelToEnd = sinceCancel.isValid() ? sinceCancel.elapsed() : -1;
            batchDone = true;
        });
        script.runUntil([&] { return batchDone; }, 90000);
    }
    ASSERT_GE(cancelToEnd, 0) << "the batch ended before Cancel could be clicked";
    EXPECT_TRUE(stopSetByCancel) << "Cancel was disabled without stopping the pass";
    ASSERT_EQ(cipher.m_passes.size(), passesBefore + 1);
    const StopWatchingCipher::Pass& pass = cipher.m_passes.back();
    ASSERT_TRUE(pass.stopSeen) << "the pass was over (" << pass.written << " bytes written) before Cancel";
    EXPECT_EQ(pass.result, core::FileCipher::kStopped);
    // The chunk being worked and the one read ahead may still go out (the
    // library's chunks are 1,024,000 bytes): no more, of a pass over 600 MiB.
    EXPECT_LE(pass.afterStop, std::uint64_t{2} * 1024000) << "the pass wrote " << pass.afterStop
                                                            << " bytes after it could see the stop";
    EXPECT_EQ(CHECKMARK(huge.c_str()), KORVELD_MARK_NONE);
    EXPECT_EQ(contentHashOf(huge), hugeHash) << "the file is not as it was";
    EXPECT_FALSE(std::filesystem::exists(program.file("y-huge.dec")));
    const std::vector<QString> after = program.boxes.texts(guitest::RecordingReporter::Kind::Plain);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after.back(), QStringLiteral("Run Stopped !\n\r0 of 1 Files Processed."));
    EXPECT_TRUE(program.boxes.texts(guitest::RecordingReporter::Kind::Error).empty());
    EXPECT_TRUE(frm.centralWidget()->isEnabled());
}

// ---- the password rule ------------------------------------------------------------

TEST_F(RealDisplay, ThePasswordFieldsShowTheRuleBesideThemAndWhenTypingGoesPastIt) {
    guitest::ProgramOptions options;
    options.keyFilePassword = std::string("HARBOUR");
    WindowedProgram program(options);
    QPointer<QWidget> login;
    bool started = false;
    {
        Script script(
            {{"the login dialog did not open",
              [&] {
                  login = QApplication::activeModalWidget();
                  return login && login->objectName() == QLatin1String("LoginFrm");
              }},
             {"no rule beside the password field",
              [&] {
                  auto* rule = login->findChild<QLabel*>("PassEdtRule");
                  return rule != nullptr && rule->isVisible() && rule->text() == QStringLiteral("1 to 8 characters");
              },
              1000ms},
             {"", input([&] { return guitest::clickAt(guitest::onScreen(login->findChild<QLineEdit*>("PassEdt"))); },
                        [&] { return login->findChild<QLineEdit*>("PassEdt")->hasFocus(); })},
             {"typing past 8 characters did not show the rule",
              input([] { return guitest::typeText("harbourlights"); },
                    [&] {
                        return QToolTip::isVisible() && QToolTip::text().contains(QStringLiteral("1 to 8 characters"));
                    })},
             {"the field took more than 8 characters",
              [&] { return login->findChild<QLineEdit*>("PassEdt")->text() == QStringLiteral("HARBOURL"); }},
             {"", [&] {
                  login->findChild<QPushButton*>("CancelBtn")->click();
                  return true;
              }}});
        QTimer::singleShot(0, [&] {
            program.start();
            started = true;
        });
        script.runUntil([&] { return started; });
    }
}

}  // namespace
