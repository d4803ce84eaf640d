// Files at wide, long paths: positional writes, atomic replacement, file times.

#include <gtest/gtest.h>

#include <thread>

#include "platform/desktop.hpp"
#include "platform/file.hpp"
#include "support.hpp"

namespace quenvar {
namespace {

// A folder path well past the classic 260-character limit, with Persian and emoji names.
std::string deepFolder(const std::string& base) {
  std::string dir = base;
  // Made level by level, because CreateDirectoryW creates only the last part of a path. Each level
  // adds 56 UTF-16 units, so six add 336 and pass the limit whatever the base; each name alone
  // stays below the usual 255.
  for (int i = 0; i < 6; ++i) {
    dir += "\\\xD9\xBE\xD9\x88\xD8\xB4\xD9\x87 " + std::to_string(i) +
           " \xF0\x9F\x93\x81 with a rather long name to get past the limit";
    CreateDirectoryW(win::longPath(dir).c_str(), nullptr);
  }
  return dir;
}

// A failed read is recorded without ending the test.
std::string readBack(const std::string& path) {
  std::string text;
  EXPECT_TRUE(readFile(path, text)) << path;
  return text;
}

TEST(WindowsFile, LongWidePathTakesPositionalWritesFromManyThreads) {
  test::ScratchDir scratch;
  const std::string dir = deepFolder(scratch.path());
  ASSERT_GT(dir.size(), 300u);
  const std::string path =
      dir + "/\xD9\x81\xD8\xA7\xDB\x8C\xD9\x84.bin.part";  // "/" as others join

  Error err;
  // Starts as true so that createNew has to clear it.
  bool existed = true;
  File f = File::createNew(path, 0644, err, existed);
  ASSERT_TRUE(f.isOpen()) << err.message();
  EXPECT_FALSE(existed);

  // Eight threads fill interleaved 4 KiB blocks of a 1 MiB file, last block first.
  constexpr int kBlock = 4096, kBlocks = 256, kThreads = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share one File by reference, which works only if writeAt keeps no common file
    // position. The thread number is copied, as the loop goes on changing it.
    threads.emplace_back([&f, t] {
      // Thread 0 writes blocks 255, 247 down to 7, thread 7 writes 248 down to 0: each block is
      // written once, and the file grows from its far end.
      for (int b = kBlocks - 1 - t; b >= 0; b -= kThreads) {
        const std::string block(kBlock, static_cast<char>('a' + b % 26));
        // An Error is true when it holds a failure, so false means success.
        EXPECT_FALSE(f.writeAt(block.data(), block.size(), int64_t{b} * kBlock));
      }
    });
  }
  // Size and sync mean something only after the last write is done.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(f.sync());
  int64_t size = 0;
  EXPECT_FALSE(f.size(size));
  EXPECT_EQ(size, int64_t{kBlock} * kBlocks);
  // Keeps 12,298 bytes: blocks a, b and c whole and ten bytes of d.
  EXPECT_FALSE(f.truncate(kBlock * 3 + 10));
  EXPECT_FALSE(f.size(size));
  EXPECT_EQ(size, kBlock * 3 + 10);
  f.close();

  std::string want;
  for (int b = 0; b < 3; ++b) want += std::string(kBlock, static_cast<char>('a' + b));
  want += std::string(10, 'd');
  EXPECT_EQ(readBack(path), want);

  // Never opened for writing when anything is in the way: a file, or a folder.
  File again = File::createNew(path, 0644, err, existed);
  EXPECT_FALSE(again.isOpen());
  // Tells a taken name from other failures, so a caller can try another name.
  EXPECT_TRUE(existed);
  EXPECT_TRUE(err);
  File folder = File::createNew(dir, 0644, err, existed);
  EXPECT_FALSE(folder.isOpen());
  EXPECT_TRUE(existed);

  // Opening an existing file keeps its bytes.
  File reopened = File::openReadWrite(path, 0644, err);
  ASSERT_TRUE(reopened.isOpen()) << err.message();
  // One byte is replaced and the rest compared, which shows that opening did not truncate.
  EXPECT_FALSE(reopened.writeAt("Z", 1, 0));
  reopened.close();
  EXPECT_EQ(readBack(path), "Z" + want.substr(1));
}

TEST(WindowsFile, AtomicWriteReplacesWholeOrNotAtAll) {
  test::ScratchDir scratch;
  const std::string dir = deepFolder(scratch.path());
  const std::string path = dir + "\\downloads.json";

  ASSERT_TRUE(writeFileAtomic(path, "first", 0600));
  EXPECT_EQ(readBack(path), "first");
  const std::string big(3 << 20, 'x');
  ASSERT_TRUE(writeFileAtomic(path, big, 0600));
  EXPECT_EQ(readBack(path), big);
  // The new content goes through path + ".tmp", which must be gone after the replacement.
  EXPECT_EQ(GetFileAttributesW(win::longPath(path + ".tmp").c_str()), INVALID_FILE_ATTRIBUTES);

  // A temporary file that cannot be made (its folder is missing): false, nothing touched.
  EXPECT_FALSE(writeFileAtomic(dir + "\\missing\\downloads.json", "x", 0600));
  // The temporary name taken by a folder: false, and the old file keeps its content.
  ASSERT_TRUE(CreateDirectoryW(win::longPath(path + ".tmp").c_str(), nullptr));
  EXPECT_FALSE(writeFileAtomic(path, "second", 0600));
  EXPECT_EQ(readBack(path), big);

  // A preset value shows that a failed read leaves the caller's string alone.
  std::string text = "unchanged";
  EXPECT_FALSE(readFile(dir + "\\absent.json", text));
  EXPECT_EQ(text, "unchanged");
}

TEST(WindowsFile, TimesAreSetToTheSecond) {
  test::ScratchDir scratch;
  const std::string dir = deepFolder(scratch.path());
  const std::string path = dir + "\\done.iso";
  ASSERT_TRUE(writeFileAtomic(path, "data", 0644));
  // 0 is the Unix epoch, and the last value no longer fits in a signed 32-bit time.
  for (int64_t t : {int64_t{0}, int64_t{784111777}, int64_t{1700000000}, int64_t{4102444800}}) {
    SCOPED_TRACE(t);
    // Folders are covered too, since Windows opens them for a time change differently from files.
    for (const std::string& target : {path, dir}) {
      ASSERT_TRUE(setFileTimes(target, t));
      WIN32_FILE_ATTRIBUTE_DATA data{};
      ASSERT_TRUE(
          GetFileAttributesExW(win::longPath(target).c_str(), GetFileExInfoStandard, &data));
      auto seconds = [](FILETIME ft) {
        const uint64_t ticks = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
        // FILETIME counts 100 ns ticks from 1601, and 11,644,473,600 seconds lie between then and
        // 1970. For time 0 the division gives exactly that number, and the result is 0.
        return static_cast<int64_t>(ticks / 10000000) - 11644473600;
      };
      EXPECT_EQ(seconds(data.ftLastWriteTime), t);
      EXPECT_EQ(seconds(data.ftLastAccessTime), t);
    }
  }
  EXPECT_FALSE(setFileTimes(dir + "\\absent", 1700000000));
}

TEST(WindowsFile, SyncReportsTheInjectedFaultForItsPathAfterAMove) {
  test::ScratchDir dir;
  const std::string path = dir.path() + "\\part";
  Error err;
  File opened = File::openReadWrite(path, 0600, err);
  ASSERT_FALSE(err) << err.message();
  // The fault is chosen by path, so the moved File must still know its own.
  File f = std::move(opened);
  ASSERT_FALSE(f.writeAt("abc", 3, 0));
  f.startWriteback(0, 3);
  // The hook is static and seen by other files as well; comparing the path limits the fault to
  // this one.
  File::syncFault = [path](const std::string& p) {
    return p == path ? Error::failure("sync: injected") : Error();
  };
  err = f.sync();
  // Cleared before the checks, so the hook cannot reach later tests.
  File::syncFault = nullptr;
  EXPECT_EQ(err.message(), "sync: injected");
  // The injected failure does not stick: the same open file syncs normally afterwards.
  EXPECT_FALSE(f.sync());
}

}  // namespace
}  // namespace quenvar
