/*
 * Exercises loadYAML and LoadContext's getNode and dict_merge on small files written into a
 * temporary working directory. The tests cover where a file is searched for, what comes back for
 * missing or empty files, and the removal of skip-prefixed keys. They also cover how __merge__
 * templates and {{...}} references are resolved, how often a referenced file is worked through,
 * and the errors that cut off cycles and runaway growth. Tests that build a LoadContext themselves
 * give it a LoadBudget and LoadedFiles declared before it, so both outlive it.
 */
#include "utils_config/yamlfile.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "utils_config/tests/test_support.hpp"
#include "utils_config/load_context.hpp"
#include "utils_config/yaml_reader.hpp"

namespace utils_config {
namespace {

using config_test::keysOf;
using config_test::LogCapture;
using config_test::ScopedEnv;
using config_test::TempWorkDir;
using config_test::writeFile;
namespace fs = std::filesystem;

// Runs `load` and returns the first line of the text of the error of kind E
// (the lines after it name the files the error came through).
template <typename E, typename F>
std::string errorOf(F load) {
  // The handler for E comes before the one for std::exception, so an error of the wanted kind is
  // matched first. Any other exception becomes a "wrong kind: ..." string, so a mismatch shows up
  // as an unequal comparison rather than an escaped exception.
  try {
    load();
  } catch (const E& e) {
    std::string text = e.what();
    // If the text has no newline, find returns npos and substr keeps the whole text.
    return text.substr(0, text.find('\n'));
  } catch (const std::exception& e) {
    return std::string("wrong kind: ") + e.what();
  }
  return "no error";
}

class LoaderTest : public testing::Test {
 protected:
  // Each test gets its own working directory; both variables are unset so a value from the
  // surrounding environment can't change where files are searched for.
  TempWorkDir dir;
  ScopedEnv noConfigDir{"__CONFIG_DIR", nullptr};
  ScopedEnv noTopdir{"TOPDIR", nullptr};
};

TEST_F(LoaderTest, FindsTheFileInWorkingDirectoryThenFolderList) {
  writeFile(dir / "c1/app.yaml", "where: c1\n");
  writeFile(dir / "c2/app.yaml", "where: c2\n");
  // A name that already ends in .yml or .YAML still gets .yaml appended, and its case is kept, so
  // "app.yml" reads app.yml.yaml.
  writeFile(dir / "c2/app.yml.yaml", "where: yml\n");
  writeFile(dir / "c2/APP.YAML.yaml", "where: upper\n");
  std::string list = dir / "c1" + ":" + dir / "c2";
  // Both folders hold app.yaml; c1 is listed first, so it wins.
  EXPECT_EQ(loadYAML("app", list).textAt("where"), "c1");
  EXPECT_EQ(loadYAML("app.yml", list).textAt("where"), "yml");
  EXPECT_EQ(loadYAML("APP.YAML", list).textAt("where"), "upper");
  // The leading empty entry stands for the working directory, which has no app.yaml, so the search
  // moves on to c2.
  EXPECT_EQ(loadYAML("app", ":" + dir / "c2").textAt("where"), "c2");
  {
    ScopedEnv env("__CONFIG_DIR", list.c_str());
    // With no folder list argument, the list is taken from __CONFIG_DIR.
    EXPECT_EQ(loadYAML("app").textAt("where"), "c1");
  }
  writeFile(dir / "app.yaml", "where: cwd\n");
  // The working directory is searched before any folder in the list.
  EXPECT_EQ(loadYAML("app", list).textAt("where"), "cwd");
  fs::remove(dir / "app.yaml");
  // An empty entry tries the working directory again.
  writeFile(dir / "only_here.yaml", "where: cwd\n");
  EXPECT_EQ(loadYAML(dir / "only_here.yaml", dir / "c1").textAt("where"), "cwd");
}

TEST_F(LoaderTest, MissingFileErrorsAndDefaults) {
  Node fallback = Node::newMapping();
  fallback.asMapping().set("x", "{{nope}}");
  // No folder list at all: the operating system's error, default or not.
  for (const Node& def : {Node(), fallback}) {
    try {
      loadYAML("missing", std::nullopt, {"__template__"}, def);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
  }
  // The message repeats the list exactly as given, empty entry included.
  EXPECT_EQ(errorOf<utils_base::FileNotFoundError>([] { loadYAML("missing", "/nowhere1::/nowhere2"); }),
            "missing.yaml can not find in current dir or __CONFIG_DIR=/nowhere1::/nowhere2");
  // A default comes back unwalked.
  Node got = loadYAML("missing", "/nowhere", {"__template__"}, fallback);
  EXPECT_EQ(got.containerId(), fallback.containerId());
  EXPECT_EQ(got.textAt("x"), "{{nope}}");
  fs::create_directory(dir / "folder.yaml");
  // A directory with the file's name is found but can't be read; the system_error text starts with
  // the file name.
  EXPECT_EQ(errorOf<std::system_error>([] { loadYAML("folder"); }).find("folder.yaml"), 0u);
}

TEST_F(LoaderTest, EmptyAndScalarDocuments) {
  writeFile(dir / "empty.yaml", "");
  writeFile(dir / "nulldoc.yaml", "~\n");
  writeFile(dir / "scalar.yaml", "'{{x}} `1+1`'\n");
  // An empty document loads as null, and a "~" document is treated the same way: the default
  // replaces it when one is given.
  EXPECT_TRUE(loadYAML("empty").isNull());
  EXPECT_EQ(loadYAML("empty", std::nullopt, {"__template__"}, Node(5)).asInt(), 5);
  EXPECT_EQ(loadYAML("nulldoc", std::nullopt, {"__template__"}, Node("d")).asText(), "d");
  // A scalar root comes back as written, its braces and backticks not evaluated.
  EXPECT_EQ(loadYAML("scalar").asText(), "{{x}} `1+1`");
}

TEST_F(LoaderTest, SearchPathKeepsTopdirAndConfigDirUntouched) {
  fs::create_directories(dir / "top/config");
  ScopedEnv top("TOPDIR", (dir / "top").c_str());
  writeFile(dir / "app.yaml", "a: 1\n");
  // An explicit folder list leaves __CONFIG_DIR unset.
  loadYAML("app", "/somewhere");
  EXPECT_FALSE(environmentValue("__CONFIG_DIR"));
  // With no list, and TOPDIR holding a config folder, the load sets __CONFIG_DIR to TOPDIR/config.
  loadYAML("app");
  EXPECT_EQ(environmentValue("__CONFIG_DIR"), dir / "top/config");
}

TEST_F(LoaderTest, SkipPrefixedKeysServeAsTemplatesAndAreRemoved) {
  writeFile(dir / "app.yaml",
            "__template__base: {port: 80, tags: [t]}\n"
            "svc:\n"
            "  __merge__: '{{__template__base}}'\n"
            "  tags: [own]\n"
            "  inner: {__template__x: 1, y: 2}\n"
            "my__template__: kept\n");
  LogCapture log(LogCapture::Form::messagesOnly);
  Node root = loadYAML("app");
  // The prefix is matched only at the start of a key, so my__template__ stays; removal happens at
  // every depth, after the template has served the merge.
  EXPECT_EQ(keysOf(root), (std::vector<std::string>{"svc", "my__template__"}));
  const Node& svc = *root.find("svc");
  EXPECT_EQ(keysOf(svc), (std::vector<std::string>{"port", "tags", "inner"}));
  EXPECT_EQ(keysOf(*svc.find("inner")), (std::vector<std::string>{"y"}));
  // Each skipped key is logged twice during one load.
  EXPECT_EQ(log.count("skip node: __template__base"), 2u);
  EXPECT_EQ(log.count("skip node: __template__x"), 2u);
}

TEST_F(LoaderTest, NonTextKeysFailTheSkipTestOnlyWhenPrefixesAreGiven) {
  writeFile(dir / "app.yaml", "2: one\nyes: bool\n");
  // The key 2 and the boolean key yes are not texts, so the prefix test throws.
  EXPECT_NE(errorOf<utils_base::RuntimeError>([] { loadYAML("app"); }).find("not a text"), std::string::npos);
  // An empty prefix list skips the test, and both keys stay.
  Node root = loadYAML("app", std::nullopt, {});
  EXPECT_EQ(root.asMapping().size(), 2u);
}

TEST_F(LoaderTest, MergeKeepsOwnScalarsAppendsListsAndPutsTemplateKeysFirst) {
  writeFile(dir / "app.yaml",
            "tmpl: {a: 1, list: [t1, t2], sub: {x: 1, y: 1}, n: ~, s: text, f: 1.5, only: tmpl}\n"
            "m:\n"
            "  own: 0\n"
            "  __merge__: '{{ tmpl }}'\n"
            "  a: 2\n"
            "  list: [m1]\n"
            "  sub: {y: 2, z: 2}\n"
            "  n: mine\n"
            "  s: 7\n"
            "  f: ~\n");
  Node root = loadYAML("app");
  const Node& m = *root.find("m");
  // Worked through: template keys come first in template order (a, list, sub, n, s, f, only), and
  // then keys found only in the mapping (own), though own was written first.
  EXPECT_EQ(keysOf(m), (std::vector<std::string>{"a", "list", "sub", "n", "s", "f", "only", "own"}));
  // Own scalars win whatever their type (s: 7 over text, f: ~ over 1.5, n: mine over ~), own list
  // items go before the template's, and nested mappings are merged key by key.
  EXPECT_EQ(textForm(m), "{'a': 2, 'list': ['m1', 't1', 't2'], 'sub': {'x': 1, 'y': 2, 'z': 2}, 'n': 'mine', "
                         "'s': 7, 'f': None, 'only': 'tmpl', 'own': 0}");
  EXPECT_EQ(keysOf(*m.find("sub")), (std::vector<std::string>{"x", "y", "z"}));
}

TEST_F(LoaderTest, MergeOfBooleanOrTimestampIsAValueError) {
  struct Case {
    const char* tmpl;
    const char* message;
  } cases[] = {
      {"yes", "can not merge no dict/list/tuple: True"},
      {"false", "can not merge no dict/list/tuple: False"},
      {"2002-12-14", "can not merge no dict/list/tuple: 2002-12-14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    // The template's k clashes with the mapping's own k: 1. A boolean or date value then raises
    // ValueError, while the int, text and float clashes of the previous test just keep the own
    // value.
    writeFile(dir / "app.yaml", std::string("t: {k: ") + c.tmpl + "}\nm: {__merge__: '{{t}}', k: 1}\n");
    EXPECT_EQ(errorOf<utils_base::ValueError>([] { loadYAML("app"); }), c.message);
  }
}

TEST_F(LoaderTest, WhereTemplatesAreFoundAndWhereNot) {
  struct Case {
    const char* name;
    const char* yaml;
    // Each row is loaded and compared as a whole: the root's text form, or the first line of a
    // LookupError.
    const char* expected;  // text form of the root, or the error text
  } cases[] = {
      {"beside", "t: {a: 1}\nm: {__merge__: '{{t}}'}\n", "{'t': {'a': 1}, 'm': {'a': 1}}"},
      {"higher up", "t: {a: 1}\nx: {y: {m: {__merge__: '{{t}}'}}}\n", "{'t': {'a': 1}, 'x': {'y': {'m': {'a': 1}}}}"},
      {"inside itself", "m: {__merge__: '{{t}}', t: {a: 1}}\n", "merge key t can not found"},
      {"null template", "t: ~\nm: {__merge__: '{{t}}'}\n", "merge key t can not found"},
      {"no braces", "abcd: {a: 1}\nm: {__merge__: 'xxabcdxx'}\n", "{'abcd': {'a': 1}, 'm': {'a': 1}}"},
      {"too short", "m: {__merge__: 'abcd'}\n", "merge key  can not found"},
      {"at the root", "t: {a: 1}\n__merge__: '{{t}}'\n", "{'t': {'a': 1}, '__merge__': \"{'a': 1}\"}"},
      {"in a list element", "t: {a: 1}\nl: [{__merge__: '{{t}}'}]\n",
       "{'t': {'a': 1}, 'l': [{'__merge__': \"{'a': 1}\"}]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "app.yaml", c.yaml);
    std::string got;
    try {
      got = textForm(loadYAML("app"));
    } catch (const utils_base::LookupError& e) {
      got = e.what();
      got.resize(got.find('\n'));
    }
    EXPECT_EQ(got, c.expected);
  }
  writeFile(dir / "app.yaml", "t: [1]\nm: {__merge__: '{{t}}'}\n");
  // A template that is a list, not a mapping, is a RuntimeError.
  EXPECT_NE(errorOf<utils_base::RuntimeError>([] { loadYAML("app"); }).find("not a mapping"), std::string::npos);
}

TEST_F(LoaderTest, MappingsMergingOneTemplateShareItsNestedContainers) {
  writeFile(dir / "app.yaml",
            "__template__t: {sub: {who: '{{name}}'}}\n"
            "first: {name: one, __merge__: '{{__template__t}}'}\n"
            "second: {name: two, __merge__: '{{__template__t}}'}\n");
  Node root = loadYAML("app");
  const Node& first = *root.find("first")->find("sub");
  const Node& second = *root.find("second")->find("sub");
  // Both mappings hold the template's one sub container.
  EXPECT_EQ(first.containerId(), second.containerId());
  // Being one container, its {{name}} was worked through once, from first, so second reads "one"
  // as well.
  EXPECT_EQ(second.textAt("who"), "one");
}

TEST_F(LoaderTest, ReferencesSearchOutwardFilesBeforeOuterKeys) {
  writeFile(dir / "conf/db.yaml", "host: filehost\nport: 5432\n__template__secret: hidden\n");
  writeFile(dir / "conf/app.yaml",
            "db: {host: outer}\n"
            "name: outer\n"
            "svc:\n"
            "  name: inner\n"
            "  who: '{{name}}'\n"
            "  host: '{{db.host}}'\n"
            "  port: '{{db.port}}'\n");
  Node svc = *loadYAML("conf/app").find("svc");
  // svc's own name is found before the root's.
  EXPECT_EQ(svc.textAt("who"), "inner");     // own key hides the outer one
  // The search for db meets db.yaml, beside app.yaml, before the root's db key.
  EXPECT_EQ(svc.textAt("host"), "filehost"); // the file wins over outer keys
  EXPECT_EQ(svc.textAt("port"), "5432");
  writeFile(dir / "conf/app.yaml", "x: '{{db.__template__secret}}'\n");
  // Skip-prefixed keys are removed from a referenced file too, so they can't be reached by
  // reference.
  EXPECT_EQ(errorOf<utils_base::LookupError>([] { loadYAML("conf/app"); }), "var db.__template__secret can not found");
}

TEST_F(LoaderTest, LookupEndsAtNullAndAtTheFirstFileFound) {
  writeFile(dir / "c1/f.yaml", "other: 1\n");
  writeFile(dir / "c2/f.yaml", "key: 2\n");
  writeFile(dir / "app.yaml", "v: 1\nm: {v: ~, x: '{{v}}'}\n");
  // m's v: ~ stops the search and hides the root's v: 1, because null counts as not found.
  EXPECT_EQ(errorOf<utils_base::LookupError>([] { loadYAML("app"); }), "var v can not found");
  writeFile(dir / "app.yaml", "x: '{{f.key}}'\n");
  std::string list = dir / "c1" + ":" + dir / "c2";
  LogCapture log(LogCapture::Form::messagesOnly);
  // f.yaml in c1 ends the search although it lacks key, so c2's f.yaml is never tried, as the log
  // counts show.
  EXPECT_EQ(errorOf<utils_base::LookupError>([&] { loadYAML("app", list); }), "var f.key can not found");
  EXPECT_EQ(log.count("try to load " + dir / "c1/f.yaml"), 1u);
  EXPECT_EQ(log.count("try to load " + dir / "c2/f.yaml"), 0u);
}

TEST_F(LoaderTest, AFileIsWorkedThroughOncePerLoadAndEachLookupGetsItsOwnValue) {
  // Its expression logs each time the file is worked through.
  writeFile(dir / "common.yaml", "t: {inner: {x: 1}, list: [1]}\nw: '`logger.info(\"common worked through\") or 1`'\n");
  LoadBudget budget;
  LoadedFiles files;
  // The context's file is app.yaml in the working directory, so common.t is looked for beside it.
  LoadContext ctx(dir / "app.yaml", std::nullopt, {"__template__"}, budget, files);
  Node root = readYAML("a: 1\n");
  LogCapture log(LogCapture::Form::messagesOnly);
  Node first = ctx.getNode("common.t", root), second = ctx.getNode("common.t", root);
  EXPECT_EQ(log.count("common worked through"), 1u);
  // Each lookup tries the file, but LoadedFiles keeps it from being worked through twice.
  EXPECT_EQ(log.count("try to load " + dir / "common.yaml"), 2u);
  // As from two fresh loads: equal values, no container shared.
  EXPECT_TRUE(deepEqual(first, second));
  EXPECT_NE(first.containerId(), second.containerId());
  EXPECT_NE(first.find("inner")->containerId(), second.find("inner")->containerId());
  EXPECT_NE(first.find("list")->containerId(), second.find("list")->containerId());
  // A changed file (its size, its modification time) is worked through again.
  writeFile(dir / "common.yaml", "t: {inner: {x: 22}}\nw: '`logger.info(\"common worked through\") or 1`'\n");
  // The file changed, so the stored result no longer applies; the expression runs again and the
  // new value 22 is seen.
  EXPECT_EQ(ctx.getNode("common.t.inner.x", root).asInt(), 22);
  EXPECT_EQ(log.count("common worked through"), 2u);
}

TEST_F(LoaderTest, OneFileReachedFromTwoFoldersLooksUpBesideEachOfThem) {
  // common.yaml in a/ and b/ is one file (two hard links): the same device,
  // inode, size and time, but its reference finds the sib.yaml beside the
  // name it was reached by, so the tree worked through in a/ is not b/'s.
  writeFile(dir / "a/common.yaml", "v: '{{sib.x}}'\n");
  fs::create_directory(dir / "b");
  fs::create_hard_link(dir / "a/common.yaml", dir / "b/common.yaml");
  writeFile(dir / "a/sib.yaml", "x: from a\n");
  writeFile(dir / "b/sib.yaml", "x: from b\n");
  writeFile(dir / "a/via_a.yaml", "v: '{{common.v}}'\n");
  writeFile(dir / "b/via_b.yaml", "v: '{{common.v}}'\n");
  writeFile(dir / "app.yaml", "first: '{{via_a.v}}'\nsecond: '{{via_b.v}}'\nagain: '{{via_a.v}}'\n");
  Node root = loadYAML("app", dir / "a" + ":" + dir / "b");
  // again repeats first and gets a/'s value, so keeping both trees apart does not mix them up on
  // the second visit.
  EXPECT_EQ(textForm(root), "{'first': 'from a', 'second': 'from b', 'again': 'from a'}");
}

TEST_F(LoaderTest, MappingsMergingOneTemplateFromAnotherFileShareNothing) {
  // Each merge looks the template up afresh, as if from its own load of the file.
  writeFile(dir / "tmpl.yaml", "t: {inner: {x: 1}, list: [1]}\n");
  writeFile(dir / "app.yaml",
            "first: {__merge__: '{{tmpl.t}}'}\n"
            "second: {__merge__: '{{tmpl.t}}', list: [2]}\n");
  Node root = loadYAML("app");
  const Node& first = *root.find("first");
  const Node& second = *root.find("second");
  EXPECT_NE(first.find("inner")->containerId(), second.find("inner")->containerId());
  // second's own list item 2 goes before the template's 1.
  EXPECT_EQ(textForm(root), "{'first': {'inner': {'x': 1}, 'list': [1]}, 'second': {'inner': {'x': 1}, 'list': [2, 1]}}");
}

TEST_F(LoaderTest, AFileWhoseLoadMissesIsWorkedThroughOnceToo) {
  // Each container of the outward search looks for the file again, and
  // meets its lookup error again, without loading it again.
  writeFile(dir / "bad.yaml", "w: '`logger.info(\"bad worked through\") or 1`'\nx: '{{nope}}'\n");
  writeFile(dir / "app.yaml", "m: {n: {v: '{{bad.x}}'}}\n");
  LogCapture log(LogCapture::Form::messagesOnly);
  EXPECT_EQ(errorOf<utils_base::LookupError>([] { loadYAML("app"); }), "var bad.x can not found");
  // Worked through: the lookup is tried from n, from m and from the root, three tries, while the
  // expression still logs only once.
  EXPECT_EQ(log.count("try to load " + dir / "bad.yaml"), 3u);
  EXPECT_EQ(log.count("bad worked through"), 1u);
}

TEST_F(LoaderTest, GetNodeWalksMappingsOnly) {
  LoadBudget budget;
  LoadedFiles files;
  LoadContext ctx(dir / "app.yaml", std::nullopt, {"__template__"}, budget, files);
  // The '' key lets an empty path be looked up as a real key.
  Node root = readYAML("a: {b: {c: 1}}\nl: [x, y]\nt: text\nn: 5\n'': empty\n");
  EXPECT_EQ(ctx.getNode("a.b.c", root).asInt(), 1);
  EXPECT_EQ(ctx.getNode("", root).asText(), "empty");
  // The message quotes the rest of the path from the part that failed, here "zz.c".
  EXPECT_EQ(errorOf<utils_base::LookupError>([&] { ctx.getNode("a.zz.c", root); }), "var \"zz.c\" can not found");
  // "text" does not contain q, so this is a plain not-found rather than the RuntimeError of the
  // loop below.
  EXPECT_EQ(errorOf<utils_base::LookupError>([&] { ctx.getNode("t.q", root); }), "var \"q\" can not found");
  // A list or text that "contains" the part can not be indexed by it; a number can not be searched.
  for (const char* path : {"l.x", "t.ex", "n.x"}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(ctx.getNode(path, root), utils_base::RuntimeError);
  }
}

TEST_F(LoaderTest, DictMergeIsInPlaceAndSrcKeysComeFirst) {
  LoadBudget budget;
  LoadedFiles files;
  // An empty prefix list keeps dict_merge from skipping any key.
  LoadContext ctx(dir / "app.yaml", std::nullopt, {}, budget, files);
  Node dst = readYAML("z: 1\nl: [a]\nm: {p: 1}\n");
  Node src = readYAML("m: {q: 2}\nl: [b]\nnew: {n: 1}\nz: 9\n");
  const void* id = dst.containerId();
  ctx.dict_merge(dst, src);
  EXPECT_EQ(dst.containerId(), id);
  // src keys come first (m, l, new), then dst-only keys; dst's own z: 1 wins, lists put dst's
  // items first, and nested mappings merge with src keys first (q before p).
  EXPECT_EQ(textForm(dst), "{'m': {'q': 2, 'p': 1}, 'l': ['a', 'b'], 'new': {'n': 1}, 'z': 1}");
  // A mapping present only in src is put into dst as that very container, not a copy.
  EXPECT_EQ(dst.find("new")->containerId(), src.find("new")->containerId());
  // Merging a list into itself doubles it rather than looping.
  Node self = readYAML("l: [1, 2]\n");
  ctx.dict_merge(self, self);
  EXPECT_EQ(textForm(self), "{'l': [1, 2, 1, 2]}");
  // A template mapping onto a non-mapping, a template list onto a non-list.
  for (const char* bad : {"m: {a: 1}\n", "l: [1]\n"}) {
    SCOPED_TRACE(bad);
    Node target = readYAML("m: [1]\nl: {x: 1}\n");
    // Each case sets a template mapping over a list or a template list over a mapping; both throw.
    EXPECT_THROW(ctx.dict_merge(target, readYAML(bad)), utils_base::RuntimeError);
  }
}

TEST_F(LoaderTest, CyclesAndFanOutEndInAClearError) {
  struct Case {
    const char* name;
    const char* app;
    const char* other;  // other.yaml
    const char* message;
  } cases[] = {
      {"files referring to each other", "x: '{{other.y}}'\n", "y: '{{app.x}}'\n", "nest more than"},
      {"file referring to itself", "a: {b: '{{app.a.b}}'}\n", "", "nest more than"},
      {"merge that makes a mapping contain itself", "a: {y: {__merge__: '{{a}}'}}\n", "", "nests deeper than"},
      {"reference doubling", nullptr, "", "16777216 bytes"},
  };
  std::string doubling = "k0: xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
  // Each key joins two references to the one before, so the text doubles at each step and passes
  // the 16777216-byte limit well before k39.
  for (int i = 1; i < 40; ++i)
    doubling += 'k' + std::to_string(i) + ": '{{k" + std::to_string(i - 1) + "}}{{ k" + std::to_string(i - 1) + "}}'\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(dir / "app.yaml", c.app ? c.app : doubling);
    writeFile(dir / "other.yaml", c.other);
    std::string message = errorOf<utils_base::RuntimeError>([] { loadYAML("app"); });
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace utils_config
