// Corpus mode against names and images made to break it: whatever a name is and
// whatever an image holds, every name gets exactly one whole record, the batch
// goes on, ends in bounded time, and holds memory bounded in bytes.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "png_builder.h"
#include "run_process.h"

namespace {

constexpr size_t MEBIBYTE = size_t{1} << 20;
constexpr unsigned TIMEOUT_SECONDS = 60;

std::string fixture(const std::string &name) {
  return std::string(FIXTURE_DIR) + "/" + name;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(at, end - at));
    at = end;
  }
  return lines;
}

// A JSON batch over the names of list, given on standard input.
process_result run_listed_batch(const std::string &list, const char *jobs) {
  process_request request;
  request.argv = {"tavelin", "--json", "--files-from", "-", "--jobs", jobs};
  request.input = list;
  request.timeout_seconds = TIMEOUT_SECONDS;
  return run_process(request);
}

std::string not_regular_record(const std::string &name, const std::string &kind) {
  return "{\"name\":\"" + name +
         "\",\"complete\":false,\"schema\":1,\"error\":\"Could not open input file - Not "
         "a regular file (" +
         kind + ")\",\"error_code\":\"not_regular\",\"items\":[]}\n";
}

// Names that are no regular file are not opened: a FIFO nobody writes, a
// socket, a directory, a terminal multiplexer, and links to the batch's own list
// and output. Each gets its record at once, between sound images.
TEST(CorpusSafety, NamesThatAreNoRegularFileGetTheirRecordAtOnce) {
  std::string dir = scratch_directory();
  std::string fifo = dir + "/waiting.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string socket_path = dir + "/socket.png";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  struct named_case {
    std::string name, target, kind;
  };
  const std::vector<named_case> cases = {
      {fifo, "", "a FIFO"},
      {socket_path, "", "a socket"},
      {dir, "", "a directory"},
      {dir + "/terminal.png", "/dev/ptmx", "a character device"},
      {dir + "/list.png", "/proc/self/fd/0", "a FIFO"},
      {dir + "/output.png", "/proc/self/fd/1", "a FIFO"},
  };
  std::string sound = fixture("pngsuite/basn4a08.png");
  process_result alone = run_tavelin({"tavelin", "--json", sound});
  ASSERT_EQ(alone.status, 0);
  std::string list, expected_out, expected_err;
  for (const named_case &item : cases) {
    if (!item.target.empty()) {
      ASSERT_EQ(symlink(item.target.c_str(), item.name.c_str()), 0);
    }
    list += sound + "\n" + item.name + "\n";
    expected_out += alone.out + not_regular_record(item.name, item.kind);
    expected_err += "tavelin: Could not open input file " + item.name +
                    " - Not a regular file (" + item.kind + ")\n";
  }
  for (const char *jobs : {"1", "4"}) {
    process_result batch = run_listed_batch(list, jobs);
    EXPECT_FALSE(batch.timed_out) << "jobs " << jobs;
    EXPECT_EQ(batch.out, expected_out) << "jobs " << jobs;
    EXPECT_EQ(batch.err, expected_err) << "jobs " << jobs;
    EXPECT_EQ(batch.status, 1);
  }
  close(listener);
}

// Names are opened within their directory, looked up once for the names after
// it in the same directory; every form of name still reads the file it names,
// or fails as the single run fails.
TEST(CorpusSafety, EveryFormOfNameOpensWhatItNames) {
  std::string dir = scratch_directory();
  std::string image = png_with(png_builder().text("Title", "here").bytes, "");
  write_scratch_file("here.png", image);
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(symlink((dir + "/sub").c_str(), (dir + "/link").c_str()), 0);
  std::string sub_image = png_with(png_builder().text("Title", "sub").bytes, "");
  int fd = open((dir + "/sub/there.png").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(write(fd, sub_image.data(), sub_image.size()), (ssize_t)sub_image.size());
  close(fd);
  const std::vector<std::string> names = {
      "here.png",       "./here.png",        dir + "/here.png",  dir + "//here.png",
      "sub/there.png",  "link/there.png",    "link/../here.png", "sub/../here.png",
      "here.png/x.png", "missing/there.png", "sub/missing.png",  dir + "/sub/there.png",
      "/here.png",      "sub/there.png/",
  };
  std::string expected_out, expected_err;
  for (const std::string &name : names) {
    process_result alone = run_tavelin({"tavelin", "--json", name}, "", dir);
    expected_out += alone.out;
    expected_err += alone.err;
  }
  for (const char *jobs : {"1", "3"}) {
    std::vector<std::string> argv = {"tavelin", "--json", "--batch", "--jobs", jobs};
    argv.insert(argv.end(), names.begin(), names.end());
    process_result batch = run_tavelin(argv, "", dir);
    EXPECT_EQ(batch.out, expected_out) << "jobs " << jobs;
    EXPECT_EQ(batch.err, expected_err) << "jobs " << jobs;
  }
}

// A single run still reads what it is given, a FIFO included.
TEST(CorpusSafety, SingleRunsStillReadFifos) {
  std::string fifo = scratch_directory() + "/single.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string image = png_with(png_builder().text("Title", "piped").bytes, "");
  pid_t writer = fork();
  if (writer == 0) {
    int fd = open(fifo.c_str(), O_WRONLY);
    ssize_t written = write(fd, image.data(), image.size());
    _exit(written == (ssize_t)image.size() ? 0 : 1);
  }
  process_request request;
  request.argv = {"tavelin", "--json", fifo};
  request.timeout_seconds = TIMEOUT_SECONDS;
  process_result single = run_process(request);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_EQ(single.status, 0) << single.err;
  EXPECT_NE(single.out.find("\"value\":\"piped\""), std::string::npos) << single.out;
}

// Names the system cannot open as they stand: one that holds a NUL in a list of
// lines, and one longer than any path. Each gets its record under the name the
// list held (a NUL shown as U+FFFD, a long name by its start), never a
// shortened name opened instead.
TEST(CorpusSafety, NamesWithANulOrTooLongGetAnErrorRecord) {
  std::string dir = scratch_directory();
  std::string image = png_with(png_builder().text("Title", "x").bytes, "");
  std::string before_nul = write_scratch_file("a.png", image);
  std::string long_name = dir + "/" + std::string(5000, 'n') + ".png";
  std::string sound = fixture("pngsuite/basn4a08.png");
  process_result alone = run_tavelin({"tavelin", "--json", sound});
  std::string list =
      before_nul + std::string(1, '\0') + "b.png\n" + long_name + "\n" + sound + "\n";
  process_result batch = run_listed_batch(list, "1");
  std::vector<std::string> lines = lines_of(batch.out);
  ASSERT_EQ(lines.size(), 3u) << batch.out;
  EXPECT_EQ(lines[0], "{\"name\":\"" + before_nul +
                          "\xEF\xBF\xBD"
                          "b.png\",\"complete\":false,\"schema\":1,\"error\":\"Could not "
                          "open input file - File name holds a NUL byte\",\"error_code\":"
                          "\"cannot_open\",\"items\":[]}\n");
  EXPECT_EQ(lines[1],
            "{\"name\":\"" + long_name.substr(0, 4095) +
                "\",\"complete\":false,\"schema\":1,\"error\":\"Could not open "
                "input file - File name too long\",\"error_code\":\"cannot_open\","
                "\"errno\":\"ENAMETOOLONG\",\"items\":[]}\n");
  EXPECT_EQ(lines[2], alone.out);
  EXPECT_EQ(batch.status, 1);
}

// Reports of megabytes beside small ones, more of them than the batch may hold
// at once: those past the budget wait for their turn and stream out, and the
// output is still each image's single run, in input order.
TEST(CorpusSafety, ReportsPastTheBudgetStreamInInputOrder) {
  std::string big = write_scratch_file(
      "big.png",
      png_with(png_builder().text("Comment", std::string(3 * MEBIBYTE, 'a')).bytes,
               png_builder().text("After", "end").bytes));
  std::string small = fixture("pngsuite/basn4a08.png");
  process_result big_alone = run_tavelin({"tavelin", "--json", big});
  process_result small_alone = run_tavelin({"tavelin", "--json", small});
  ASSERT_EQ(big_alone.status, 0);
  std::string list, expected;
  for (int i = 0; i < 48; ++i) {
    bool is_big = i % 3 != 2;
    list += (is_big ? big : small) + "\n";
    expected += is_big ? big_alone.out : small_alone.out;
  }
  for (const char *jobs : {"1", "4"}) {
    process_result batch = run_listed_batch(list, jobs);
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_TRUE(batch.out == expected) << "jobs " << jobs;
  }
}

// A co-process that writes one name and waits for its record before it writes the
// next: the batch must not wait for more names before it writes what it has.
TEST(CorpusSafety, ACoProcessGetsEachRecordBeforeItsNextName) {
  int to_batch[2], from_batch[2];
  ASSERT_EQ(pipe(to_batch), 0);
  ASSERT_EQ(pipe(from_batch), 0);
  pid_t batch = fork();
  if (batch == 0) {
    dup2(to_batch[0], 0);
    dup2(from_batch[1], 1);
    close(to_batch[1]);
    close(from_batch[0]);
    execl(TAVELIN_BINARY, "tavelin", "--json", "--files-from", "-", "--jobs", "4",
          (char *)nullptr);
    _exit(127);
  }
  close(to_batch[0]);
  close(from_batch[1]);
  std::string sound = fixture("pngsuite/basn4a08.png");
  std::string pending;
  for (int round = 0; round < 3; ++round) {
    std::string name = round == 1 ? "/no/such/image.png" : sound;
    name += "\n";
    ASSERT_EQ(write(to_batch[1], name.data(), name.size()), (ssize_t)name.size());
    // One whole line must come back within the time bound, with nothing more sent.
    while (pending.find('\n') == std::string::npos) {
      pollfd ready = {from_batch[0], POLLIN, 0};
      ASSERT_EQ(poll(&ready, 1, 10000), 1) << "no record for round " << round;
      char bytes[4096];
      ssize_t got = read(from_batch[0], bytes, sizeof bytes);
      ASSERT_GT(got, 0);
      pending.append(bytes, (size_t)got);
    }
    size_t end = pending.find('\n');
    std::string line = pending.substr(0, end);
    pending.erase(0, end + 1);
    EXPECT_NE(line.find(round == 1 ? "\"complete\":false" : "\"complete\":true"),
              std::string::npos)
        << line;
  }
  close(to_batch[1]);
  int status = 0;
  waitpid(batch, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  close(from_batch[0]);
}

} // namespace
