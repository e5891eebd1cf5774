/*
 * Checks that programDirectory turns the path a program was started by into the real folder that
 * holds the program. It resolves links to folders and links to the program file, falls back on
 * /proc/self/exe for a bare name, and throws for a missing folder. Each test builds its tree
 * inside a TempDir. Where a start path is relative, a WorkingDirectory makes that folder current
 * so the path resolves against it.
 */
#include "main/program_directory.hpp"

#include <gtest/gtest.h>

#include "main/tests/test_support.hpp"

namespace kiv_daemon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WorkingDirectory;

TEST(ProgramDirectory, AbsoluteAndRelativeStartsResolveLinks) {
  TempDir tmp;
  // The temporary folder may itself sit behind a link, so it is made canonical first; results are
  // compared as plain strings.
  const fs::path real = fs::canonical(tmp.path()) / "real";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, tmp.path() / "link");
  const WorkingDirectory cwd(tmp.path());

  EXPECT_EQ(programDirectory((tmp.path() / "link" / "main").string()), real.string());
  EXPECT_EQ(programDirectory("link/sub/main"), (real / "sub").string());
  EXPECT_EQ(programDirectory("./link/../real/main"), real.string());
}

TEST(ProgramDirectory, LinksToTheProgramFileLeadToTheRealProgramsFolder) {
  TempDir tmp;
  const fs::path real = fs::canonical(tmp.path()) / "opt" / "kiv";
  fs::create_directories(real);
  fs::create_directories(tmp.path() / "bin");
  testing::writeFile(real / "main", "");
  // A relative link, and a link to that link.
  fs::create_symlink("../opt/kiv/main", tmp.path() / "bin" / "main");
  fs::create_symlink(tmp.path() / "bin" / "main", tmp.path() / "kiv");
  const WorkingDirectory cwd(tmp.path());

  EXPECT_EQ(programDirectory((tmp.path() / "bin" / "main").string()), real.string());
  EXPECT_EQ(programDirectory("bin/main"), real.string());
  EXPECT_EQ(programDirectory("./kiv"), real.string());
}

TEST(ProgramDirectory, BareNameIsFoundThroughProcSelfExe) {
  // The expected folder is the running test binary's own, read from the same link the bare-name
  // case relies on.
  EXPECT_EQ(programDirectory("main"), fs::read_symlink("/proc/self/exe").parent_path().string());
}

TEST(ProgramDirectory, MissingFolderIsAnError) {
  TempDir tmp;
  // The two calls report a missing folder differently: programDirectory as a filesystem_error,
  // changeWorkingDirectory as a system_error.
  EXPECT_THROW(programDirectory((tmp.path() / "gone" / "main").string()), fs::filesystem_error);
  EXPECT_THROW(changeWorkingDirectory((tmp.path() / "gone").string()), std::system_error);
}

}  // namespace
}  // namespace kiv_daemon
