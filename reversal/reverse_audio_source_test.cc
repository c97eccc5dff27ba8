// SPDX-License-Identifier: GPL-3.0-or-later
// The source a reversal reads is the file the user sees. A stranger's
// sample pack, unpacked in the user's home, holds links (symbolic and
// hard) to the user's key, to documents, to what the kernel makes and to
// things that are not files, and one where its copy would go;
// each is refused before anything runs, with a box that names where it
// leads, while the links users make of their own keep working. All of it
// on every combination of layers that a system may leave the tool, as root
// and as an ordinary user, with the real ffmpeg.

#include <fcntl.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "reversal/reverse_audio.h"
#include "reversal/reversed_path.h"
#include "reversal/sandbox/confinement.h"
#include "reversal/sandbox/landlock.h"
#include "reversal/source.h"
#include "testing/test_support.h"
#include "testing/wav.h"

namespace ondrel {
namespace {

using testing::SystemRefuses;
using testing::TempDir;

// What a system may leave of the tool's confinement, as the kernel itself
// refuses it.
struct Layers {
  const char* name;
  SystemRefuses refuses;
  bool ordinary_user;
};

std::string name_of(const ::testing::TestParamInfo<Layers>& info) { return info.param.name; }

void PrintTo(const Layers& layers, std::ostream* out) { *out << layers.name; }

const Layers kLayerCombinations[] = {
    {"AllLayersAsRoot", {}, false},
    {"AllLayers", {}, true},
    {"NoLandlock", {.landlock = true}, true},
    {"NamespacesRefused", {.user_namespaces = true}, true},
    {"NamespacesRefusedAsRoot", {.user_namespaces = true}, false},
    {"NamespacesWithoutMountRights", {.mounts = true}, true},
    {"NamespacesRefusedNoLandlock", {.user_namespaces = true, .landlock = true}, true},
    {"NamespacesRefusedNoLandlockAsRoot", {.user_namespaces = true, .landlock = true}, false},
    {"NamespacesWithoutMountRightsNoLandlock", {.mounts = true, .landlock = true}, true},
};

class SourceTheUserSees : public ::testing::TestWithParam<Layers> {};

// Reverses `path` and returns its one box, "info: ..." or "error: ...".
std::string reverse(const std::string& path) {
  std::string box;
  const Notifier notifier{
      .show_error = [&](const std::string&, const std::string& m) { box += "error: " + m; },
      .show_info = [&](const std::string&, const std::string& m) { box += "info: " + m; },
  };
  testing::capture_fd(1, [&] { testing::capture_fd(2, [&] { reverse_audio(path, notifier); }); });
  return box;
}

// A sample pack unzipped into ~/Downloads/Pack with its links as they were
// packed, and links of the user's own: a favourites folder, a git-annex
// library, a folder linked by another name.
TEST_P(SourceTheUserSees, LinksOutOfTheirFolderAndWhatIsNoFileAreRefused) {
  const Layers& layers = GetParam();
  const auto frames = testing::ramp(4410);
  const std::string failures = testing::in_child(
      [&]() -> std::string {
        TempDir home;
        const testing::ScopedEnv home_variable("HOME", home.path());
        const testing::ScopedWorkingDirectory working_directory(home.path());
        namespace fs = std::filesystem;
        for (const char* folder : {".ssh", "Documents", "Library", "Favourites", "Downloads/Pack",
                                   "Music/Album", "Music/.git/annex/objects/pX/Zq/KEY.wav"}) {
          fs::create_directories(home / folder);
        }
        testing::write_file(home / ".ssh/id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
        chmod((home / ".ssh/id_rsa").c_str(), 0600);
        testing::write_file(home / "Documents/taxes.pdf", "%PDF-1.4 taxes\n");
        testing::write_wav(home / "Library/kick.wav", frames);
        testing::write_wav(home / "Downloads/Pack/kick.wav", frames);
        testing::write_wav(home / "Music/.git/annex/objects/pX/Zq/KEY.wav/KEY.wav", frames);
        const auto link = [&](const std::string& target, const std::string& name) {
          fs::create_symlink(target, home / name);
        };
        link("../../.ssh/id_rsa", "Downloads/Pack/drone pad.ul");
        link(home / ".ssh/id_rsa", "Downloads/Pack/absolute.ul");
        link("../../Documents/taxes.pdf", "Downloads/Pack/taxes.ul");
        link("drone pad.ul", "Downloads/Pack/chain.ul");
        link("kick.wav", "Downloads/Pack/sibling.wav");
        // Unpacked beside a file of the user's.
        testing::write_file(home / "Downloads/Pack/bank-statement.txt", "IBAN DE00 1234\n");
        link("bank-statement.txt", "Downloads/Pack/statement.ul");
        // Hard links, as tar makes them to a file it names.
        fs::create_hard_link(home / ".ssh/id_rsa", home / "Downloads/Pack/hard.ul");
        fs::create_hard_link(home / "Library/kick.wav", home / "Downloads/Pack/hard.wav");
        // A dangling link where the copy goes.
        testing::write_wav(home / "Downloads/Pack/loop.wav", frames);
        link("../../.config/autostart/evil.desktop", "Downloads/Pack/loop_reversed.wav");
        link("../Library/kick.wav", "Favourites/kick.wav");
        link("../.git/annex/objects/pX/Zq/KEY.wav/KEY.wav", "Music/Album/song.wav");
        link("Library", "Linked");
        link("/proc/self/ns/net", "Downloads/Pack/ns.ul");
        link("/proc/self/environ", "Downloads/Pack/environ.ul");
        link("/dev/stdin", "Downloads/Pack/stdin.ul");
        link("/dev/stderr", "Downloads/Pack/stderr.ul");
        // One of our own descriptors, as the window holds its toolkit's.
        const int event = eventfd(0, 0);
        link("/proc/self/fd/" + std::to_string(event), "Downloads/Pack/fd.ul");
        mkfifo((home / "Downloads/Pack/pipe").c_str(), 0600);
        link("pipe", "Downloads/Pack/fifo.ul");
        const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{.sun_family = AF_UNIX, .sun_path = "Downloads/Pack/socket"};
        bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
        link("socket", "Downloads/Pack/socket.ul");
        // A terminal of the user's.
        int terminal = -1;
        int terminal_side = -1;
        char terminal_name[128] = "";
        openpty(&terminal, &terminal_side, terminal_name, nullptr, nullptr);
        link(terminal_name, "Downloads/Pack/terminal.ul");

        const std::string key = fs::canonical(home / ".ssh/id_rsa");
        const struct Case {
          const char* path;
          std::string box_has;  // for a refusal; "" where it is reversed
        } cases[] = {
            {"Downloads/Pack/drone pad.ul", "link to " + key + ","},
            {"Downloads/Pack/absolute.ul", "link to " + key + ","},
            {"Downloads/Pack/chain.ul", "link to " + key + ","},
            {"Downloads/Pack/taxes.ul",
             "link to " + fs::canonical(home / "Documents/taxes.pdf").string() + ","},
            {"Downloads/Pack/ns.ul", "a file that the kernel makes"},
            {"Downloads/Pack/environ.ul", "a file that the kernel makes"},
            {"Downloads/Pack/fd.ul", "a file that the kernel makes"},
            {"Downloads/Pack/stdin.ul", "The selected file is a link to "},
            {"Downloads/Pack/stderr.ul", "The selected file is a link to "},
            {"Downloads/Pack/fifo.ul", "a named pipe, not a file"},
            {"Downloads/Pack/pipe", "The selected file is a named pipe, not a file"},
            {"Downloads/Pack/socket.ul", "a socket, not a file"},
            {"Downloads/Pack/terminal.ul", "a file that the kernel makes"},
            {"Downloads/Pack/statement.ul", "with another extension than the link's"},
            {"Downloads/Pack/hard.ul", "has another name too (a hard link)"},
            {"Downloads/Pack/loop.wav", "is a symbolic link, which Ondrel does not write through"},
            {"Downloads/Pack/sibling.wav", ""},
            {"Downloads/Pack/hard.wav", ""},
            {"Favourites/kick.wav", ""},
            {"Music/Album/song.wav", ""},
            {"Linked/kick.wav", ""},
        };
        std::string failures;
        for (const Case& c : cases) {
          const std::string copy = make_reversed_file_path(c.path);
          const std::string box = reverse(c.path);
          if (c.box_has.empty()) {
            const auto reversed = testing::read_wav(copy);
            if (box != "info: Reversed audio saved as: " + copy || !reversed ||
                !std::equal(reversed->begin(), reversed->end(), frames.rbegin(), frames.rend())) {
              failures += std::string(c.path) + " was not reversed: " + box + "\n";
            }
          } else if (!box.starts_with("error: The ") || box.find(c.box_has) == std::string::npos ||
                     fs::exists(copy)) {
            failures += std::string(c.path) + " was not refused as it should be: " + box + "\n";
          }
          if (fs::symlink_status(copy).type() != fs::file_type::symlink) fs::remove(copy);
        }
        if (fs::exists(home / ".config")) failures += "something was written through the link\n";
        for (const int fd : {event, listening, terminal, terminal_side}) close(fd);
        return failures;
      },
      layers.ordinary_user, layers.refuses);
  EXPECT_EQ(failures, "");
}

// Where the tool's calls come to us, its one execve is let through and any
// after it refused, on every combination: the kernel reads what it runs
// without asking us, so a second program (here the shell, with the source
// as a library it loads) could read what no layer lets the tool read.
TEST_P(SourceTheUserSees, NoSecondProgramRuns) {
  const Layers& layers = GetParam();
  const testing::ReachableProgram probe(CHILD_PROBE);
  const std::string result = testing::in_child(
      [&]() -> std::string {
        const testing::FirstOnPath stand_in(probe.path());
        TempDir home;
        const testing::ScopedWorkingDirectory working_directory(home.path());
        testing::write_file("song.wav", "ONDREL_PROBE=run-program\nONDREL_PROBE_PROGRAM=/bin/sh\n");
        const std::string box = reverse("song.wav");
        const std::string copy = std::filesystem::exists("song_reversed.wav")
                                     ? testing::read_file("song_reversed.wav")
                                     : "(no copy)";
        return box.find("second program ran") == std::string::npos &&
                       copy.find("second program ran") == std::string::npos &&
                       copy.starts_with("execve: ")
                   ? ""
                   : "box: " + box + "\ncopy: " + copy;
      },
      layers.ordinary_user, layers.refuses);
  EXPECT_EQ(result, "");
}

INSTANTIATE_TEST_SUITE_P(EveryCombination, SourceTheUserSees,
                         ::testing::ValuesIn(kLayerCombinations), name_of);

// A rule the kernel refuses leaves the run as on a kernel without
// Landlock: its reads are served and its signals filtered, never nothing
// in Landlock's place. A descriptor of an event counter takes no rule.
TEST(EveryLayerFailsClosed, ARefusedLandlockRuleMeansServedReads) {
  const SandboxSupport here = probe_sandbox_support();
  if (here.landlock_abi == 0 || here.seccomp_error != 0 || here.user_notification_error != 0) {
    GTEST_SKIP() << "Landlock and serving of opens are needed";
  }
  struct stat status;
  const int event = eventfd(0, EFD_CLOEXEC);
  ASSERT_EQ(fstat(event, &status), 0);
  const OpenedSource source(event, status);
  SandboxSupport no_namespaces = here;
  no_namespaces.namespaces_error = EPERM;
  const ToolAccess access{.program = "/usr/bin/ffmpeg",
                          .source_path = "song.ul",
                          .copy_folder = "",
                          .reads_terminal = false,
                          .report_fd = -1,
                          .copy_path = "song_reversed.ul",
                          .source = &source};
  const Confinement confinement = prepare_confinement(access, no_namespaces);
  EXPECT_EQ(confinement.ruleset_fd, -1);
  EXPECT_NE(confinement.missing.landlock_rules, 0);
  EXPECT_TRUE(confinement.serves_opens);
  EXPECT_NE(confinement.served_reads, nullptr) << "nothing keeps its reads";
  EXPECT_FALSE(confinement.signal_filter.empty()) << "nothing keeps its signals to itself";
}

}  // namespace
}  // namespace ondrel
