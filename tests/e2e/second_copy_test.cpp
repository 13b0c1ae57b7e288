// Two copies of the program in one working folder. The first runs in a child process (this test
// program again, running only the holder part below) with a recording under way; a second start
// here says once that the folder is taken and touches nothing in it. Once the first is killed
// without warning, the next start works there as always and completes the cut-off recording.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <csignal>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "e2e_app.h"
#include "platform/folder_lock.h"
#include "records/wave_file.h"
#include "ui/callforge_program.h"
#include "ui/main_frame.h"

namespace callforge::test {
namespace {

constexpr char kHolderDir[] = "CALLFORGE_E2E_HOLDER_DIR";
constexpr char kReadyFile[] = "holder-ready";
constexpr char kLivePart[] = "CallOut_13800138000.part1";

// Every name in the folder with its size and last change to the nanosecond.
std::map<std::string, std::string> Snapshot(const QString& dir) {
  std::map<std::string, std::string> out;
  for (const QString& name :
       QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
    struct stat st {};
    const QByteArray path = QFile::encodeName(dir + "/" + name);
    if (lstat(path.constData(), &st) != 0) continue;
    out[name.toStdString()] = std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
                              "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                              std::to_string(st.st_ctim.tv_nsec);
  }
  return out;
}

// The first copy, in the child: starts as main() does and works until killed.
TEST(SecondCopyHolder, RunsTheWindowUntilKilled) {
  const QByteArray dir = qgetenv(kHolderDir);
  if (dir.isEmpty()) GTEST_SKIP() << "runs only as the child of ASecondStartInAHeldFolder...";
  ASSERT_EQ(chdir(dir.constData()), 0);
  BoxAnswerer boxes;
  CallforgeProgram program;
  ASSERT_TRUE(program.Start());
  QFile ready(kReadyFile);
  ASSERT_TRUE(ready.open(QIODevice::WriteOnly));
  ready.close();
  Pump(120000);
  ADD_FAILURE() << "not killed";
}

TEST(SecondCopy, ASecondStartInAHeldFolderSaysSoOnceAndTouchesNothing) {
  QTemporaryDir work;
  ASSERT_TRUE(work.isValid());
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  const std::string oldDir = cwd;
  std::free(cwd);
  struct Back {
    const std::string& Dir;
    ~Back() { EXPECT_EQ(chdir(Dir.c_str()), 0); }
  } back{oldDir};
  QDir(work.path()).mkdir("com");
  qputenv("CALLFORGE_COM_DIR", work.filePath("com").toLocal8Bit());

  QProcess holder;
  holder.setProgram(QCoreApplication::applicationFilePath());
  holder.setArguments({"--gtest_filter=SecondCopyHolder.*"});
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kHolderDir, work.path());
  holder.setProcessEnvironment(env);
  holder.setProcessChannelMode(QProcess::ForwardedChannels);
  holder.start();
  ASSERT_TRUE(holder.waitForStarted(10000));
  struct KillAtEnd {
    QProcess& P;
    ~KillAtEnd() {
      if (P.state() != QProcess::NotRunning) {
        P.kill();
        P.waitForFinished(10000);
      }
    }
  } killAtEnd{holder};
  ASSERT_TRUE(PumpUntil([&] { return QFile::exists(work.filePath(kReadyFile)); }, 30000));

  // The first copy's call is being recorded: its provisional file is open and growing.
  {
    std::FILE* f = CreateWaveFile(work.filePath(kLivePart).toLocal8Bit().constData());
    ASSERT_NE(f, nullptr);
    const uint8_t audio[320] = {1, 2, 3};
    ASSERT_TRUE(AppendWaveData(f, audio, sizeof(audio)));
    std::fclose(f);
  }
  // The first copy may still be opening its journal's log on a thread of its own (which
  // touches the log's inode); the folder is taken as it stands once it holds still.
  std::map<std::string, std::string> before = Snapshot(work.path());
  for (int i = 0; i < 25; ++i) {
    Pump(200);
    std::map<std::string, std::string> now = Snapshot(work.path());
    if (now == before) break;
    before = std::move(now);
  }
  ASSERT_TRUE(before.count("callforge.db")) << "the first copy keeps its journal";

  // The second copy: one message naming the folder, and it ends.
  ASSERT_EQ(chdir(work.path().toLocal8Bit().constData()), 0);
  {
    BoxAnswerer boxes;
    CallforgeProgram second;
    EXPECT_FALSE(second.Start());
    Pump(100);
    EXPECT_EQ(boxes.Texts,
              QStringList{QString::fromStdString(FolderHeldText(work.path().toStdString()))});
    EXPECT_EQ(second.MainFrame(), nullptr) << "no window";
  }
  EXPECT_EQ(Snapshot(work.path()), before) << "the second copy touched the folder";

  // The first copy dies without a chance to clean up; the next start is not blocked, and
  // completes the recording the killed copy left.
  ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
  ASSERT_TRUE(holder.waitForFinished(10000));
  {
    BoxAnswerer boxes;
    CallforgeProgram next;
    ASSERT_TRUE(next.Start());
    Pump(100);
    EXPECT_TRUE(boxes.Texts.isEmpty()) << boxes.Texts.join('|').toStdString();
    EXPECT_FALSE(QFile::exists(work.filePath(kLivePart)));
    const QStringList settled = QDir(work.path()).entryList({"CallOut_13800138000_*.wav"});
    ASSERT_EQ(settled.size(), 1);
    EXPECT_EQ(QFile(work.filePath(settled[0])).size(), 44 + 320);
  }
}

}  // namespace
}  // namespace callforge::test
