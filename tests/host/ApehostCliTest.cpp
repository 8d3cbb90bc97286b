// apehost as a user meets it: its output, messages and exit codes.
#include <gtest/gtest.h>

#include <string>

#include "tests/host/HostTestSupport.h"

namespace {

using apehost::test::Outcome;

Outcome Apehost(const std::string& arguments) {
  return apehost::test::RunShell("'" APEHOST_PATH "' " + arguments);
}

const char kFormats[] =
    "kind     name       id         long name\n"
    "decoder  ape_audio  0xA0415045 -\n"
    "input    APE        -          APE format\n"
    "input    CUE        -          CUE format\n"
    "encoder  ape        0xA0415045 -\n"
    "output   ape        0xA0415045 APE format\n";

TEST(ApehostCli, ListsWhatThePluginRegisters) {
  for (const char* arguments : {"formats", "formats --plugin '" APE_PLUGIN_MODULE "'",
                                "--plugin '" APE_PLUGIN_MODULE "' formats"}) {
    const Outcome run = Apehost(arguments);
    EXPECT_EQ(run.code, 0) << arguments << run.err;
    EXPECT_EQ(run.out, kFormats) << arguments;
    EXPECT_EQ(run.err, "") << arguments;
  }
}

// One limit for the whole process: --cpu, or APE_CPU, reaches apehost's own
// kernels, the plugin module's and the compressor library's alike.
TEST(ApehostCli, TheCpuLimitReachesEveryLibrary) {
  const Outcome free = Apehost("formats --kernels");
  ASSERT_EQ(free.code, 0) << free.err;
  const std::string best = free.out.substr(11, free.out.find('\n') - 11);
  EXPECT_EQ(free.out, "decoder    " + best + "\ncompressor " + best + "\n");
  for (const char* level : {"scalar", "sse2"}) {
    if (best == "scalar" && std::string(level) != "scalar") continue;
    const std::string want = std::string("decoder    ") + level + "\ncompressor " + level + "\n";
    EXPECT_EQ(Apehost(std::string("--cpu ") + level + " formats --kernels").out, want);
    setenv("APE_CPU", level, 1);
    EXPECT_EQ(Apehost("formats --kernels").out, want) << "APE_CPU=" << level;
    unsetenv("APE_CPU");
  }
}

TEST(ApehostCli, ReportsAMissingModuleOnStandardError) {
  const Outcome run = Apehost("formats --plugin /nonexistent/ape_plugin.so");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("apehost: error: cannot load the plugin module "
                          "/nonexistent/ape_plugin.so: ",
                          0),
            0u)
      << run.err;
}

TEST(ApehostCli, ExitCodes) {
  struct Case {
    const char* arguments;
    int code;
    const char* inOut;  // expected in standard output
    const char* inErr;  // expected in standard error
  };
  const Case cases[] = {
      {"--help", 0, "Subcommands:", ""},
      {"--version", 0, "apehost " APE_VERSION, ""},
      {"", 2, "", "a command is required"},
      {"--no-such-option formats", 2, "", "no-such-option"},
      {"--cpu fast formats", 2, "", "--cpu"},
      {"nosuchcommand", 2, "", "nosuchcommand"},
      {"demo --help", 0, "CUE input format", ""},
      {"--cpu scalar formats", 0, "input    APE", ""},
      {"info x.ape", 1, "", "apehost: error: cannot open x.ape"},
  };
  for (const Case& c : cases) {
    const Outcome run = Apehost(c.arguments);
    EXPECT_EQ(run.code, c.code) << c.arguments << "\n" << run.out << run.err;
    EXPECT_NE(run.out.find(c.inOut), std::string::npos) << c.arguments << "\n" << run.out;
    EXPECT_NE(run.err.find(c.inErr), std::string::npos) << c.arguments << "\n" << run.err;
  }
}

// The list of commands is built without their options: it must still name
// every command with the line its own help opens with, and the same
// commands' options must still parse after a global option.
TEST(ApehostCli, TheListOfCommandsMatchesEachCommandsHelp) {
  const Outcome top = Apehost("--help");
  ASSERT_EQ(top.code, 0) << top.err;
  EXPECT_EQ(Apehost("help").out, top.out);
  EXPECT_EQ(Apehost("--cpu scalar --help").out, top.out);
  for (const char* name :
       {"formats", "info", "decode", "encode", "split", "verify", "demo", "help"}) {
    const Outcome own = Apehost(std::string(name) + " --help");
    ASSERT_EQ(own.code, 0) << name << "\n" << own.err;
    const std::string summary = own.out.substr(0, own.out.find('\n'));
    EXPECT_NE(top.out.find("  " + std::string(name) + " "), std::string::npos) << name;
    EXPECT_NE(top.out.find(summary), std::string::npos) << name << ": " << summary;
    EXPECT_EQ(Apehost(std::string("help ") + name).out, own.out) << name;
  }
}

}  // namespace
