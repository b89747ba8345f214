// The loader: definitions, nested definitions, message text blocks, slots and paths, and
// broken or hostile scripts refused or survived.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "script_fixture.h"

namespace {

class ScriptLoader : public ScriptTest {
 protected:
  ScriptContext* load(const char* path = "start.txt", const char* label = "main") {
    return script_context_load(path, label, nullptr);
  }
};

TEST_F(ScriptLoader, DefinitionsKeywordPlacesChapterOnlyInTheFirstFileAndBeginLabels) {
  write("start.txt",
        "chapter first{}\n"  // at byte 0: no white space before it
        "#include \"inc.txt\"\n"
        "chapter main\n{\n\tX();\nbegin:\n\tY();\n}\n"
        "scene other {begin:Z();}\n"
        "function f(a, \"b\")\n{\n}\n"
        "\"chapter quoted {}\"\n"
        "// chapter commented {}\n");
  write("inc.txt", "\nchapter ignored {}\nfunction g()\n{\n}\ncut c1 {}\n");
  ScriptContext* ctx = load();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(block_named(ctx, "first"), nullptr);
  EXPECT_EQ(block_named(ctx, "ignored"), nullptr);
  EXPECT_EQ(block_named(ctx, "quoted"), nullptr);
  EXPECT_EQ(block_named(ctx, "commented"), nullptr);
  ScriptBlock* main = block_named(ctx, "main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(ctx->current, main);
  EXPECT_EQ(main->kind, BLOCK_CHAPTER);
  EXPECT_EQ(std::string(main->body, 6), "\n\tY();");
  EXPECT_EQ(main->end[1], '}');
  ScriptBlock* other = block_named(ctx, "other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->kind, BLOCK_SCENE);
  EXPECT_EQ(other->body, other->start);  // "begin:" directly followed by a letter
  ScriptBlock* f = block_named(ctx, "f");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, BLOCK_FUNCTION);
  EXPECT_EQ(f->param_index, 1);
  ScriptBlock* g = block_named(ctx, "g");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->file_slot, 1);
  EXPECT_EQ(ctx->include_flags[1], 1);
  EXPECT_EQ(block_named(ctx, "c1")->kind, BLOCK_CUT);
  EXPECT_NE(ctx->unique_id, -1);
  EXPECT_EQ(script_context_by_id(ctx->unique_id), ctx);
}

TEST_F(ScriptLoader, NestedDefinitionsAreRegisteredOnceAndTooDeepNestingFails) {
  write("start.txt",
        "\nchapter main\n{\n"
        "\tfunction inner()\n\t{\n\t\tfunction deepest()\n\t\t{\n\t\t\tA();\n\t\t}\n\t}\n"
        "\tB();\n"
        "}\nfunction after()\n{\n}\n");
  ScriptContext* ctx = load();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(block_count(ctx), 4);
  for (const char* name : {"main", "inner", "deepest", "after"})
    EXPECT_NE(block_named(ctx, name), nullptr) << name;
  ScriptBlock* main = block_named(ctx, "main");
  ASSERT_EQ(script_skip_count(main), 1);
  EXPECT_EQ(std::string(main->skip->start[0], 8), "function");
  EXPECT_EQ(*main->skip->end[0], '}');
  free_all();

  auto nest = [](int depth) {
    std::string text = "\nchapter main\n{\n";
    for (int i = 0; i < depth; i++) text += " function f" + std::to_string(i) + "()\n{\n";
    text += " X();\n";
    for (int i = 0; i < depth; i++) text += "}\n";
    return text + "}\n";
  };
  write("start.txt", nest(16));
  ASSERT_NE(load(), nullptr);
  free_all();
  write("start.txt", nest(17));
  EXPECT_EQ(load(), nullptr);
}

TEST_F(ScriptLoader, MessageBlocksCutIntoLinesWithInlineCode) {
  write("start.txt",
        "\nchapter main\n{\n"
        "<pre Opening>\n  [m1]\t表のテキスト\n[m2]  ボタン{X();}\r\n{Y();}\n</PRE>\n"
        "\tZ();\n}\n");
  ScriptContext* ctx = load();
  ASSERT_NE(ctx, nullptr);
  ScriptBlock* main = block_named(ctx, "main");
  ASSERT_NE(main, nullptr);
  PreTextLine* l1 = main->lines;
  ASSERT_NE(l1, nullptr);
  PreTextLine* l2 = l1->next;
  ASSERT_NE(l2, nullptr);
  EXPECT_EQ(l2->next, nullptr);
  EXPECT_STREQ(l1->pre_name, "Opening");
  EXPECT_STREQ(l1->marker, "m1");
  EXPECT_STREQ(l2->marker, "m2");
  EXPECT_EQ(l1->block_number, 0);
  EXPECT_EQ(std::string(l1->text_start, l1->text_end + 1), cp("表のテキスト\n"));
  EXPECT_EQ(std::string(l2->text_start, 6), cp("ボタン"));
  EXPECT_EQ(*l2->text_end, '\n');
  ASSERT_EQ(script_skip_count(main), 1);
  EXPECT_EQ(std::string(main->skip->start[0], 4), "<pre");
  EXPECT_EQ(*main->skip->end[0], '>');
  // Two inline blocks joined by a line break form one anonymous block.
  EXPECT_EQ(block_count(ctx, BLOCK_ANONYMOUS), 1);
  ScriptBlock* anon = nullptr;
  for (ScriptBlock* b = &ctx->first_block; b; b = b->list_next)
    if (b->kind == BLOCK_ANONYMOUS) anon = b;
  ASSERT_NE(anon, nullptr);
  EXPECT_EQ(std::string(anon->name), std::to_string(anon->id));
  EXPECT_EQ(std::string(anon->start, anon->end + 1), "X();}\n\n{Y();");
  free_all();

  write("start.txt", "\nchapter main\n{\n<PRE a>\n[1]text\n}\n");
  EXPECT_EQ(load(), nullptr);

  // A block holds at most 512 regions to step over.
  for (int count : {512, 513}) {
    std::string text = "\nchapter main\n{\n";
    for (int i = 0; i < count; i++) text += "<PRE a>[1]x</PRE>\n";
    write("start.txt", text + "}\n");
    ScriptContext* ctx = load();
    EXPECT_EQ(ctx != nullptr, count == 512) << count;
    free_all();
  }
}

// The text walk steps over runs of bytes and tells a trail byte by the lead bytes before
// it: '[' and '{' as trail bytes after runs of lead-valued bytes of odd length, and as
// characters of their own after runs of even length.
TEST_F(ScriptLoader, MessageTextTellsTrailBytesByTheLeadBytesBeforeThem) {
  struct Row {
    int page;
    const char* first;   // the text of line "a"
    const char* second;  // the text of line "b"
    int inline_blocks;
  };
  const Row rows[] = {
      {932, "亜ー", "x", 0},          // 88 9F 81 5B: the '[' trails
      {932, "＝＝＋", "x", 0},        // 81 81 81 81 81 7B: the '{' trails
      {932, "＝", "亜{X();}", 1},     // 81 81 before '[', 88 9F before '{': both stand
      {932, "ｱ", "ｱーボ", 0},         // a half-width katakana is one byte
      {936, "中中乕", "x", 0},        // D6 D0 D6 D0 81 5B: the '[' trails
      {936, "中亄", "中{X();}", 1},   // 81 7B trails; D6 D0 before '{': it stands
  };
  for (const Row& row : rows) {
    codepage_set(row.page);
    write("start.txt", std::string("\nchapter main\n{\n<PRE t>\n[a]") + row.first + "[b]" +
                           row.second + "\n</PRE>\n}\n");
    ScriptContext* ctx = load();
    ASSERT_NE(ctx, nullptr) << row.page << " " << row.first;
    ScriptBlock* main = block_named(ctx, "main");
    ASSERT_NE(main, nullptr);
    PreTextLine* a = main->lines;
    ASSERT_NE(a, nullptr);
    ASSERT_NE(a->next, nullptr) << row.first;
    EXPECT_EQ(a->next->next, nullptr) << row.first;
    EXPECT_STREQ(a->marker, "a");
    EXPECT_STREQ(a->next->marker, "b");
    EXPECT_EQ(std::string(a->text_start, a->text_end + 1), cp(row.first)) << row.page;
    EXPECT_EQ(block_count(ctx, BLOCK_ANONYMOUS), row.inline_blocks) << row.first;
    free_all();
  }
  codepage_set(932);
}

// A comment ends where the scanner of comments ends it: a line comment at a line break that
// is not taken by a lead byte just before it, a block comment at a "*/" whose '*' is not;
// nested block comments count. A comment left open hides the body's closing brace.
TEST_F(ScriptLoader, CommentsEndAtBytesOfTheirOwnNotAtTrailBytes) {
  enum Seen { LOAD_FAILS, NEXT_LINE_HIDDEN, NEXT_LINE_READ };
  struct Row {
    const char* comment;  // raw CP932 bytes after "//"
    Seen seen;
  };
  const Row rows[] = {
      {" x", NEXT_LINE_READ},
      {" x\x81", NEXT_LINE_HIDDEN},                // a lone lead byte takes the LF
      {" \x81\x81", NEXT_LINE_READ},               // "＝": the LF stands
      {" \x81\x81\x81", NEXT_LINE_HIDDEN},         // "＝" and a lead byte: the LF is taken
      {" \x88\x9f\x81\x81\x81", NEXT_LINE_HIDDEN},
      {" \x81\x81\r", NEXT_LINE_READ},             // CR LF after whole characters
      {" x\n\t/* a \x81\x81*/", NEXT_LINE_READ},
      {" x\n\t/* a \x81*/ */", NEXT_LINE_READ},    // the lead byte takes the first '*'
      {" x\n\t/* a \x81*/", LOAD_FAILS},
      {" x\n\t/* /* \x88\x9f */ */", NEXT_LINE_READ},
      {" x\n\t/* /* \x88\x9f\x81*/ */", LOAD_FAILS},
  };
  for (const Row& row : rows) {
    write_raw("start.txt", std::string("\nchapter main\n{\n\t//") + row.comment +
                               "\n\tfunction g() {}\n}\nfunction after()\n{\n}\n");
    ScriptContext* ctx = load();
    if (row.seen == LOAD_FAILS) {
      EXPECT_EQ(ctx, nullptr) << row.comment;
      free_all();
      continue;
    }
    ASSERT_NE(ctx, nullptr) << row.comment;
    EXPECT_EQ(block_named(ctx, "g") != nullptr, row.seen == NEXT_LINE_READ) << row.comment;
    EXPECT_NE(block_named(ctx, "after"), nullptr) << row.comment;
    free_all();
  }
}

TEST_F(ScriptLoader, UnderCodePage936TrailBytesInQuotesCommentsAndMessageText) {
  codepage_set(936);
  write("start.txt",
        "\n// 乗\nchapter main\n{\n\tX(\"乗\", \"倉}\");\n"
        "<PRE t>\n[m1]\u3000乗倉\n</PRE>\n\tY();\n}\nfunction after()\n{\n}\n");
  ScriptContext* ctx = load();
  ASSERT_NE(ctx, nullptr);
  EXPECT_NE(block_named(ctx, "after"), nullptr);
  ScriptBlock* main = block_named(ctx, "main");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(main->lines, nullptr);
  // The page's full-width blank after ']' belongs to the run before the text.
  EXPECT_EQ(std::string(main->lines->text_start, 4), cp("乗倉"));
}

TEST_F(ScriptLoader, SlotsPathsAndRefusedPlaces) {
  write("start.txt",
        "\n#include \"Script/Lib.txt\"\n#include \"script\\LIB.TXT\"\n"
        "#include \"file:script/lib.txt\"\nchapter main\n{\n}\n");
  write("script/lib.txt", "\nfunction f()\n{\n}\n");
  ScriptContext* ctx = load();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(block_count(ctx, BLOCK_FUNCTION), 1);
  EXPECT_EQ(script_file_load("script/lib.txt", ctx), 1);
  char path[] = "SCRIPT/lib.TXT";
  EXPECT_EQ(script_slot_find_by_name(ctx, path), 1);
  EXPECT_STREQ(path, "SCRIPT/lib.TXT");  // the lookup works on a copy
  EXPECT_EQ(script_slot_find_free(ctx), 2);
  EXPECT_LT(ctx->load_times[0], ctx->load_times[1]);
  for (const char* refused : {"/etc/passwd", "file:/etc/passwd", "../start.txt",
                              "file:script/../start.txt", "C:\\start.txt", "file:c:start.txt"})
    EXPECT_EQ(script_file_load(refused, ctx), -1) << refused;
  std::string long_path(300, 'a');
  EXPECT_EQ(script_file_load(long_path.c_str(), ctx), -1);
  free_all();
  // The current path goes before every path that has no "file:" prefix.
  settings_set_current_path("script/");
  write("script/start.txt", "\nchapter main\n{\n}\n");
  EXPECT_NE(load(), nullptr);
}

TEST_F(ScriptLoader, LoadTimesDifferUnderAFrozenClock) {
  static uint32_t frozen = 5000;
  clock_set_source([] { return frozen; });
  write("start.txt", "\n#include \"a.txt\"\n#include \"b.txt\"\nchapter main\n{\n}\n");
  write("a.txt", "\n");
  write("b.txt", "\n");
  ScriptContext* ctx = load();
  clock_set_source(nullptr);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(ctx->load_times[0], 5000u);
  EXPECT_EQ(ctx->load_times[1], 5001u);
  EXPECT_EQ(ctx->load_times[2], 5002u);
}

// Files take their slots depth first; every file whose load (includes and all) succeeded is
// flagged as included, the one whose include step failed is not, and a file loaded again
// (the cycle back to start.txt) is flagged without loading twice. script_file_load of a file
// whose include step fails gives -1 but leaves what it loaded.
TEST_F(ScriptLoader, IncludesTakeSlotsDepthFirstAndAFailedStepGetsNoFlag) {
  write("start.txt", "\n#include \"b.txt\"\n#include \"f.txt\"\n#include \"c.txt\"\n"
                     "chapter main\n{\n}\n");
  write("b.txt", "\n#include \"d.txt\"\n");
  write("c.txt", "\n#include \"e.txt\"\n#include \"start.txt\"\n");
  write("d.txt", "\n");
  write("e.txt", "\n");
  write("f.txt", "\n#include \"g.txt\"\n#include \t\n");
  write("g.txt", "\n");
  ScriptContext* ctx = load();
  ASSERT_NE(ctx, nullptr);
  const char* order[] = {"start.txt", "b.txt", "d.txt", "f.txt", "g.txt", "c.txt", "e.txt"};
  const int flags[] = {1, 1, 1, 0, 1, 1, 1};
  for (int i = 0; i < 7; i++) {
    SCOPED_TRACE(order[i]);
    char path[SCRIPT_PATH_SIZE];
    ASSERT_TRUE(script_resolve_path(order[i], path));
    EXPECT_EQ(script_slot_find_by_name(ctx, path), i);
    EXPECT_EQ(ctx->include_flags[i], flags[i]);
  }
  EXPECT_EQ(ctx->files[7].data, nullptr);
  write("h.txt", "\n#include \"i.txt\"\nfunction h()\n{\n}\n#include\n");
  write("i.txt", "\nfunction i()\n{\n}\n");
  EXPECT_EQ(script_file_load("h.txt", ctx), -1);
  EXPECT_NE(block_named(ctx, "h"), nullptr);
  EXPECT_NE(block_named(ctx, "i"), nullptr);
  EXPECT_EQ(ctx->include_flags[8], 1);
}

TEST_F(ScriptLoader, AFailedScanFreesItsBlocksAndKeepsTheSlotBound) {
  write("start.txt", "\nchapter main\n{\n}\n");
  write("bad.txt", "\nfunction ok()\n{\n}\nscene broken\n{\n<PRE x>\n[1]open\n}\n");
  ScriptContext* ctx = load();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(script_file_load("bad.txt", ctx), -1);
  EXPECT_EQ(block_count(ctx), 1);
  EXPECT_NE(ctx->files[1].data, nullptr);
}

TEST_F(ScriptLoader, UnloadingAFinishedSceneKeepsTextThatTextObjectsHold) {
  write("start.txt", "\nchapter main\n{\n}\n");
  write("s.txt", "\nscene s\n{\n<PRE t>\n[1]held text\n</PRE>\n}\n");
  ScriptContext* ctx = load();
  ASSERT_NE(ctx, nullptr);
  int slot = script_file_load("s.txt", ctx);
  ASSERT_EQ(slot, 1);
  ScriptBlock* s = block_named(ctx, "s");
  ASSERT_NE(s, nullptr);
  const char* line = s->lines->text_start;
  char* held = script_text_hold(ctx, slot);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(script_unload_finished_file(s, ctx), 1);
  EXPECT_EQ(ctx->files[slot].data, nullptr);
  EXPECT_EQ(block_named(ctx, "s"), nullptr);
  EXPECT_EQ(std::string(line, 9), "held text");  // still readable: the holder keeps it
  script_text_release(held);

  // Loaded again, the scene's block takes a freed record: it comes back cleared.
  s->select_x = 77;
  s->while_depth = 3;
  ASSERT_EQ(script_file_load("s.txt", ctx), slot);
  ScriptBlock* again = block_named(ctx, "s");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again, s);
  EXPECT_EQ(again->select_x, 0);
  EXPECT_EQ(again->while_depth, 0);
  EXPECT_EQ(again->state.load(), 0);
  EXPECT_EQ(again->mode, BLOCK_MODE_MAIN);
  ASSERT_NE(again->lines, nullptr);
  EXPECT_EQ(std::string(again->lines->text_start, 9), "held text");
}

// Broken and hostile scripts: loads that must fail, and scripts that must load and run
// through their statements without crashing or hanging.
struct Hostile {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // raw bytes
  bool loads;
};

TEST_F(ScriptLoader, BrokenAndHostileScripts) {
  std::string big_line = "\nchapter main\n{\n\tX(\"" + std::string(1 << 20, 'a') + "\");\n}\n";
  std::string long_statement = "\nchapter main\n{\n\t" + std::string(40000, 'b') + ";\n}\n";
  std::string long_args = "\nchapter main\n{\n\tX(" + std::string(2048, 'c') + ");\n}\n";
  std::string params = "\nfunction f(";
  for (int i = 0; i < 17; i++) params += (i ? ",p" : "p") + std::to_string(i);
  params += ", " + std::string(70, 'z') + ")\n{\n}\nchapter main\n{\n\tf(1,2,3);\n}\n";
  std::string nul_mid = std::string("\nchapter main\n{\n\tX();\n}\n") + '\0' + "garbage {";
  const std::string calls_past_end =
      "\n#include \"lib.txt\"\nfunction show(\"line\", y)\n{\n\tshow(\"a\" 20 b\n}\n"
      "chapter main\n{\n\tshow(\"a\", 20);\n}\n";
  std::string lead_last = "\nchapter main\n{\n\tX();\n}\n\x95";
  std::vector<Hostile> cases = {
      {"missing start script", {}, false},
      {"no chapter main", {{"start.txt", "\nchapter other\n{\n}\n"}}, false},
      {"missing brace", {{"start.txt", "\nchapter main\n{\n\tX();\n"}}, false},
      {"open string", {{"start.txt", "\nchapter main\n{\n\tX(\"open);\n}\n"}}, false},
      {"open comment", {{"start.txt", "\nchapter main\n{\n\t/* X();\n}\n"}}, false},
      {"pre without end", {{"start.txt", "\nchapter main\n{\n<PRE a>\n[1]x\n}\n"}}, false},
      {"include at end", {{"start.txt", "\nchapter main\n{\n}\n#include   \n"}}, false},
      {"empty function name", {{"start.txt", "\nfunction (a)\n{\n}\nchapter main\n{\n}\n"}}, false},
      {"self include", {{"start.txt", "\n#include \"start.txt\"\nchapter main\n{\n}\n"}}, true},
      {"include cycle",
       {{"start.txt", "\n#include \"b.txt\"\nchapter main\n{\n}\n"},
        {"b.txt", "\n#include \"start.txt\"\nfunction f()\n{\n}\n"}},
       true},
      {"missing include", {{"start.txt", "\n#include \"none.txt\"\nchapter main\n{\n}\n"}}, true},
      {"1 MiB line", {{"start.txt", big_line}}, true},
      {"40,000-byte statement", {{"start.txt", long_statement}}, true},
      {"2,048-byte argument list", {{"start.txt", long_args}}, true},
      {"17 parameters and a 70-byte one", {{"start.txt", params}}, true},
      {"NUL mid-file", {{"start.txt", nul_mid}}, true},
      {"lead byte last", {{"start.txt", lead_last}}, true},
      {"recursive functions",
       {{"start.txt",
         "\nfunction a()\n{\n\tb();\n\ta();\n}\nfunction b()\n{\n\ta();\n}\n"
         "chapter main\n{\n\ta();\n\tb();\n}\n"}},
       true},
      // Two functions of one name whose calls' argument lists run past their ends: each
      // waits for the other, and neither may be called again.
      {"calls whose arguments run past the caller's end",
       {{"start.txt", calls_past_end}, {"lib.txt", calls_past_end}},
       true},
      {"file: absolute and ..",
       {{"start.txt",
         "\n#include \"file:/etc/hostname\"\n#include \"../x.txt\"\nchapter main\n{\n}\n"}},
       true},
  };
  // 600 chained includes: the script table holds 512 files.
  Hostile chain{"600 chained includes", {}, true};
  chain.files.push_back({"start.txt", "\n#include \"i0.txt\"\nchapter main\n{\n}\n"});
  for (int i = 0; i < 600; i++)
    chain.files.push_back({"i" + std::to_string(i) + ".txt",
                           "\n#include \"i" + std::to_string(i + 1) + ".txt\"\n"});
  cases.push_back(chain);

  record_all();
  for (const Hostile& c : cases) {
    SCOPED_TRACE(c.name);
    GameFolder folder;
    for (const auto& [name, bytes] : c.files) folder.write(name, bytes);
    ScriptContext* ctx = load();
    EXPECT_EQ(ctx != nullptr, c.loads);
    if (ctx) run_to_end(ctx);
    free_all();
  }
}

TEST_F(ScriptLoader, MutatedScriptsLoadOrFailCleanly) {
  const std::string valid = cp(
      "// demo\n#include \"lib.txt\"\n"
      "chapter main\n{\n\tCreateColor(\"back\", 0, 0, 0, 1024, 576, \"#203040\");\n"
      "\tShow(\"表のテキスト\", 40);\n"
      "<PRE op>\n[op01]\tようこそ。{Wait(200);}\n[op02]\tボタン「マ」ー\n</PRE>\n"
      "\twhile ($i < 3) { $i = $i + 1; }\n}\n");
  const std::string lib = cp("\nfunction Show(\"line\", y)\n{\n\tCreateText(\"t\", \"line\", y);\n}\n");
  record_all();
  std::mt19937 random(20261214);
  for (int round = 0; round < 150; round++) {
    std::string text = valid;
    int edits = 1 + int(random() % 6);
    for (int e = 0; e < edits; e++) {
      size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text[at] = char(random() % 256); break;
        case 1: text.erase(at, 1 + random() % 8); break;
        case 2: text.insert(at, 1, "{}\"/*<[]>\\;("[random() % 12]); break;
        default: text.insert(at, text.substr(random() % text.size(), 1 + random() % 16)); break;
      }
      if (text.empty()) text = "\n";
    }
    GameFolder folder;
    folder.write("start.txt", text);
    folder.write("lib.txt", lib);
    ScriptContext* ctx = load();
    // A mutation can leave a loop that never ends (its increment gone); a quit ends it.
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return finished; })) {
        g_quit.store(1);
        event_set(g_quit_event);
      }
    });
    if (ctx) run_to_end(ctx);
    {
      std::lock_guard<std::mutex> lock(m);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
    g_quit.store(0);
    event_reset(g_quit_event);
    free_all();
  }
}

TEST_F(ScriptLoader, LookupsByIdWhileAnotherThreadLoadsAndFreesContexts) {
  write("start.txt", "\nchapter main\n{\n}\nfunction f()\n{\n}\n");
  ScriptContext* first = load();
  ASSERT_NE(first, nullptr);
  int first_id = first->unique_id;
  std::atomic<bool> done{false};
  std::thread loader([&] {
    for (int i = 0; i < 200; i++) {
      ScriptContext* ctx = script_context_load("start.txt", "main", nullptr);
      if (ctx) script_context_free(ctx);
    }
    done = true;
  });
  int found = 0;
  while (!done.load()) {
    if (script_context_by_id(first_id) == first) found++;
    script_context_active_by_id(first_id);
    script_block_by_id(12345);
    script_context_of_block(&first->first_block);
    script_context_last();
  }
  loader.join();
  EXPECT_GT(found, 0);
  EXPECT_EQ(first->next, nullptr);
}

// What the loader made of a file, in block-list order: kind, name, start, body and end as
// offsets into the file, the skip table and the message lines (block number, marker, text).
std::string describe(ScriptContext* ctx, int slot = 0) {
  const char* base = reinterpret_cast<const char*>(ctx->files[slot].data);
  auto at = [&](const char* p) { return p ? std::to_string(p - base) : std::string("null"); };
  std::string out;
  for (ScriptBlock* b = &ctx->first_block; b && b->in_use; b = b->list_next) {
    if (b->file_slot != slot) continue;
    out += std::to_string(b->kind) + ":" + (b->kind == BLOCK_ANONYMOUS ? "#" : b->name);
    out += " " + at(b->start) + "," + at(b->body) + "," + at(b->end);
    for (int i = 0; i < script_skip_count(b); i++)
      out += " skip" + at(b->skip->start[i]) + "-" + at(b->skip->end[i]);
    for (PreTextLine* l = b->lines; l; l = l->next)
      out += " line" + std::to_string(l->block_number) + ":" + l->pre_name + "/" + l->marker +
             ":" + at(l->text_start) + "-" + at(l->text_end);
    out += "\n";
  }
  return out;
}

struct BodyCase {
  int page;
  const char* text;      // UTF-8, converted to the page
  const char* expected;  // describe(), or "fail"
};

// Bodies whose strings, comments and message text hold what the walk must not take for
// code: braces, quotes, keywords, "begin:", "<PRE", and trail bytes that are '\', '{', '}'.
TEST_F(ScriptLoader, OneWalkFindsEndLabelNestedDefinitionsAndTextBlocks) {
  const BodyCase cases[] = {
      {932, "\nchapter main\n{\n\tX(\"表\", \"ボ{\", \"マ}\\\"\");\nbegin:\n\tY();\n}\n",
       "1:main 15,48,54\n"},
      {932, "\nchapter main\n{\n// } \" function x() {\n/* { scene y { } */\n\tbegin:\tZ();\n}\n",
       "1:main 15,65,70\n"},
      {932, "\nchapter main\n{\n\tA();\n\tfunction f(a, \"b\")\n\t{\n\t\tbegin:\n\t}\n"
            "\tbegin: B();\n}\n",
       "1:main 15,64,69 skip23-55\n8:f 44,53,54\n"},
      {932, "\nchapter main\n{\n\tif (a) { function g() { X(); } }\n\tscene s2 {}\n\tY();\n}\n",
       "1:main 15,15,68 skip26-46 skip51-61\n8:g 40,40,45\n2:s2 61,61,60\n"},
      {932, "\nchapter main\n{\n<pre Opening>\n  [m1]\t表のテキスト\n[m2]  ボタン{X();}\r\n{Y();}\n"
            "</PRE>\n\tZ();\n<PRE b>[x]マ</pre>\n\tfunction h() {}\n}\n",
       "1:main 15,15,125 skip110-124 skip16-82 skip90-107 line1:Opening/m1:37-49 "
       "line1:Opening/m2:56-76 line2:b/x:100-101\n8:h 124,124,123\n10:# 63,63,74\n"},
      {932, "\nchapter main\n{\n\u3000function w() {}\n.function dot() {}\n\tbegin:X();\n}\n",
       "1:main 15,15,64 skip18-32\n8:w 32,32,31\n"},
      {932, "\nchapter main\n{\n\tcut c1 { <PRE t>[1]a{B();}</PRE> }\n\tfunction k()\n\t{\n"
            "\t\tfunction kk() { begin:\n }\n\t}\n}\n",
       "1:main 15,15,99 skip17-50 skip53-98\n4:c1 25,25,49 skip26-48 line0:t/1:36-42\n"
       "10:# 38,38,41\n8:k 68,68,97 skip71-95\n8:kk 86,93,94\n"},
      {936, "\nchapter main\n{\n\tX(\"乗\", \"倉}\");\n// 乗 {\n<PRE t>\n[m1]\u3000乗倉\n</PRE>\n"
            "\tfunction f() { Y(\"乗\"); }\n}\n",
       "1:main 15,15,93 skip68-92 skip41-65 line1:t/m1:55-59\n8:f 82,82,91\n"},
      // A keyword, a quote or "begin:" in message text, a "<PRE" in a string and "begin:" in
      // a comment or a nested definition belong to what holds them.
      {932, "\nchapter main\n{\n<PRE t>\n[l1] a scene of it\n[l2] He said \"hi.\n</PRE>\n}\n",
       "1:main 15,15,67 skip16-66 line0:t/l1:29-42 line0:t/l2:48-60\n"},
      {932, "\nchapter main\n{\n\tX(\"<PRE>\");\n// begin: no\n\tfunction f() { begin: }\n}\n",
       "1:main 15,15,66 skip43-65\n8:f 57,64,64\n"},
      {932, "\nchapter main\n{\n\tX(\"begin: \");\n\tbegin:\n}\n",
       "1:main 15,38,38\n"},
      {932, "\nchapter main\n{\n<PRE t>\n[a] begin: x\n</PRE>\n}\n",
       "1:main 15,15,43 skip16-42 line0:t/a:28-36\n"},
  };
  for (const BodyCase& c : cases) {
    codepage_set(c.page);
    write("start.txt", c.text);
    ScriptContext* ctx = load();
    std::string got = ctx ? describe(ctx) : "fail";
    EXPECT_EQ(got, c.expected) << c.text;
    free_all();
  }
}

// Generates scripts from fragments whose strings, comments and message text hold braces,
// quotes, keywords and trail bytes, and writes down as it goes what the loader must find.
class BodyGenerator {
 public:
  BodyGenerator(int page, uint32_t seed) : page_(page), random_(seed) {}

  // A file: "chapter main" and a few functions, each with a generated body.
  std::string file(std::string* expected) {
    text_ = "\n";
    std::string out = definition("chapter", "main", 0, true);
    for (int i = 0, n = pick(3); i < n; i++) {
      text_ += "\n";
      out += definition("function", "t" + std::to_string(counter_++), 0, true);
    }
    *expected = out;
    return text_;
  }

 private:
  int pick(int n) { return int(random_() % uint32_t(n)); }
  size_t add(const std::string& utf8) {
    size_t at = text_.size();
    text_ += cp(utf8);
    return at;
  }
  const char* wide(int i) const {
    static const char* p932[] = {"表", "ボ", "マ", "ー"};
    static const char* p936[] = {"乗", "倉", "乗", "倉"};
    return page_ == 936 ? p936[i & 3] : p932[i & 3];
  }
  std::string string_literal() {
    switch (pick(8)) {
      case 0: return "\"plain\"";
      case 1: return std::string("\"") + wide(pick(4)) + "\"";
      case 2: return std::string("\"") + wide(1) + "{" + wide(2) + "}\"";
      case 3: return "\"a\\\"}\"";
      case 4: return "\"}{\"";
      case 5: return "\"function q() {\"";
      case 6: return "\"cut x </PRE>\"";
      default: return "\"\"";
    }
  }
  std::string comment_text() {
    static const char* texts[] = {"}", "{", "\"", "function z() {", "scene q {", "<PRE x>", "x"};
    return std::string(texts[pick(7)]) + " " + wide(pick(4));
  }
  std::string line_text() {
    static const char* texts[] = {"plain text", "テキスト", "", "a b c"};
    std::string t = texts[pick(4)];
    t += wide(pick(4));
    t += wide(pick(4));
    return t;
  }

  // One definition whose keyword is written now (after white space the caller wrote).
  // Returns the expected lines of it, its nested definitions and its inline blocks.
  std::string definition(const std::string& keyword, const std::string& name, int depth,
                         bool label_allowed) {
    size_t keyword_at = add(keyword);
    (void)keyword_at;
    add(" " + name);
    if (keyword == "function") add(pick(2) ? "(a, \"b\")" : "()");
    add(pick(2) ? "\n{" : " {");
    size_t start = text_.size();
    add("\n");
    size_t body = start;
    bool label_done = false;
    std::vector<std::pair<size_t, size_t>> nested_skips, pre_skips;
    std::vector<std::string> lines;  // block number filled in later: "<ordinal>|rest"
    std::vector<int> line_pre;
    std::string children, inline_blocks;
    for (int i = 0, n = 1 + pick(7); i < n; i++) {
      switch (pick(9)) {
        case 0:
        case 1: add("\tX(" + string_literal() + ", 1);\n"); break;
        case 2: add("\t// " + comment_text() + "\n"); break;
        case 3: add("\t/* " + comment_text() + " /* " + comment_text() + " */ */\n"); break;
        case 4: add("\tX();\n.function dot() {\n"); break;  // a comment line
        case 5:
          if (label_allowed && !label_done) {
            add("\t");
            body = add("begin:") + 6;
            add(pick(2) ? "\n" : " ");
            label_done = true;
          }
          break;
        case 6:
        case 7: {
          if (depth >= 3) break;
          static const char* kinds[] = {"function", "scene", "cut"};
          add(pick(2) ? "\t" : "\u3000");
          size_t k = text_.size();
          std::string nested_name = "n" + std::to_string(counter_++);
          std::string nested = definition(kinds[pick(3)], nested_name, depth + 1,
                                          label_allowed && label_done);
          nested_skips.push_back({k, text_.size() - 1});
          children += nested;
          add("\n");
          break;
        }
        default: {
          int ordinal = int(pre_skips.size());
          static const char* tags[] = {"<PRE", "<pre", "<Pre"};
          size_t tag = add(tags[pick(3)]);
          std::string pre_name = "p" + std::to_string(counter_++);
          add(" " + pre_name + ">\n");
          std::string* open_line = nullptr;
          size_t open_start = 0;
          for (int l = 0, m = pick(4); l < m; l++) {
            size_t bracket = add("[");
            if (open_line) *open_line += std::to_string(bracket - 1);
            std::string marker = "m" + std::to_string(l);
            add(marker + "]");
            static const char* blanks[] = {"\t", " ", "\u3000", "  "};
            add(blanks[pick(4)]);
            open_start = text_.size();
            add(line_text());
            if (pick(2)) {
              size_t brace = add("{X();}");
              size_t last = brace + 5;
              if (pick(2)) last = add("\r\n{Y();}") + 7;
              inline_blocks += "10:# " + std::to_string(brace + 1) + "," +
                               std::to_string(brace + 1) + "," + std::to_string(last - 1) + "\n";
              add(wide(pick(4)));
            }
            add("\n");
            lines.push_back(pre_name + "/" + marker + ":" + std::to_string(open_start) + "-");
            line_pre.push_back(ordinal);
            open_line = &lines.back();
          }
          size_t close = add("</PRE>");
          if (open_line) *open_line += std::to_string(close - 1);
          pre_skips.push_back({tag, close + 5});
          add("\n");
          break;
        }
      }
    }
    add(depth ? "\t}" : "}\n");
    size_t end = text_.size() - (depth ? 2 : 3);
    std::string out = std::to_string(kind_of(keyword)) + ":" + name + " " +
                      std::to_string(start) + "," + std::to_string(body) + "," +
                      std::to_string(end);
    for (auto& s : nested_skips) out += " skip" + std::to_string(s.first) + "-" + std::to_string(s.second);
    for (auto& s : pre_skips) out += " skip" + std::to_string(s.first) + "-" + std::to_string(s.second);
    for (size_t i = 0; i < lines.size(); i++)
      out += " line" + std::to_string(int(nested_skips.size()) + line_pre[i]) + ":" + lines[i];
    return out + "\n" + children + inline_blocks;
  }
  static int kind_of(const std::string& keyword) {
    return keyword == "chapter" ? BLOCK_CHAPTER
           : keyword == "scene" ? BLOCK_SCENE
           : keyword == "cut"   ? BLOCK_CUT
                                : BLOCK_FUNCTION;
  }

  int page_;
  std::mt19937 random_;
  std::string text_;
  int counter_ = 0;
};

TEST_F(ScriptLoader, GeneratedBodiesGiveWhatTheGeneratorWrote) {
  for (int page : {932, 936}) {
    codepage_set(page);
    for (uint32_t seed = 1; seed <= 150; seed++) {
      BodyGenerator generator(page, seed * 7919 + uint32_t(page));
      std::string expected;
      std::string text = generator.file(&expected);
      write_raw("start.txt", text);
      ScriptContext* ctx = load();
      ASSERT_NE(ctx, nullptr) << page << " seed " << seed << "\n" << text;
      ASSERT_EQ(describe(ctx), expected) << page << " seed " << seed << "\n" << text;
      free_all();
    }
  }
}

// The walk's 16-byte searches against the byte walk alone: bodies whose comments and message
// text are long runs of random code-page bytes (lead bytes with trail bytes that are '\',
// '{', '}', '[', lone lead bytes, line breaks, the bytes the walks stop at), files cut short
// anywhere (a lead byte last, a comment or text block left open near the NUL). Both ways give
// the same blocks, or both fail.
TEST_F(ScriptLoader, SearchesAgreeWithTheByteWalkOverRandomPageBytes) {
  for (int page : {932, 936}) {
    codepage_set(page);
    std::mt19937 random(20261215u + uint32_t(page));
    auto pick = [&](int n) { return int(random() % uint32_t(n)); };
    const int lead_first = page == 936 ? 0x81 : 0xE0;
    auto noise = [&](int length) {
      static const char stops[] = "{}[<*/\r\n\"\\ \t";
      static const char trails[] = {'\\', '{', '}', '[', '@', 0x7E, '*', '/'};
      std::string out;
      while (int(out.size()) < length) {
        switch (pick(6)) {
          case 0: out += stops[pick(int(sizeof stops) - 1)]; break;
          case 1: out += char(0x81 + pick(0x1F)); out += trails[pick(8)]; break;
          case 2: out += char(lead_first + pick(0x1C)); out += char(0x80 + pick(0x7D)); break;
          case 3: out += char(0x81 + pick(0x7E)); break;  // a lead byte or not, alone
          default: out += char('a' + pick(26)); break;
        }
      }
      return out;
    };
    for (int round = 0; round < 300; round++) {
      std::string text = "\nchapter main\n{\n";
      for (int i = 0, n = 1 + pick(6); i < n; i++) {
        switch (pick(4)) {
          case 0: text += "\t// " + noise(pick(80)) + "\n"; break;
          case 1: text += "\t/* " + noise(pick(80)) + " */\n"; break;
          case 2: text += "<PRE t>\n[m]" + noise(pick(120)) + "\n</PRE>\n"; break;
          default: text += "\tX(\"" + noise(pick(20)) + "\");\n"; break;
        }
      }
      text += "}\n";
      if (pick(3) == 0) text.resize(size_t(pick(int(text.size())) + 1));
      write_raw("start.txt", text);
      std::string got[2];
      for (int bytewise : {0, 1}) {
        script_scan_bytewise(bytewise);
        ScriptContext* ctx = load();
        got[bytewise] = ctx ? describe(ctx) : "fail";
        free_all();
      }
      script_scan_bytewise(0);
      ASSERT_EQ(got[0], got[1]) << page << " round " << round;
    }
  }
}

// A record given back to its context's pool and handed out again reads as a new block's in
// every part a scan does not write, whatever the block before left there.
TEST_F(ScriptLoader, ARecordHandedOutAgainComesCleared) {
  ScriptContext* ctx = script_context_alloc(nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_NE(script_block_alloc(ctx), nullptr);  // the context's own first block
  for (int i = 0; i < 3; i++) {
    ScriptBlock* b = script_block_alloc(ctx);
    ASSERT_NE(b, nullptr);
    b->state.store(BLOCK_RUNNING);
    b->select_input = b->select_seen_y = b->kind = b->file_slot = 7;
    std::memset(b->name_space, 'n', sizeof b->name_space);
    b->param_index = 9;
    for (int& kind : b->param_kinds) kind = 2;
    std::memset(b->param_names[0], 'p', sizeof b->param_names[0]);
    b->start = b->end = b->while_cond[0] = b->select_end[SCRIPT_STACK_DEPTH - 1] = b->name;
    b->while_depth = b->select_depth = 3;
    b->select_done[SCRIPT_STACK_DEPTH - 1] = 1;
    b->saved_id = b->saved_next = b->saved_return_to = 5;
    b->next = b->return_to = b;
    b->command_texts_written = 1;
    b->place_valid = 1;
    b->place_seq.store(3);
  }
  script_blocks_free(&ctx->first_block);
  {
    ScriptChainGuard guard;
    ctx->last_block = nullptr;
  }
  ScriptBlock* b = script_block_alloc(ctx);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->state.load(), 0);
  EXPECT_EQ(b->select_input, 0);
  EXPECT_EQ(b->select_seen_y, 0);
  EXPECT_EQ(b->kind, 0);
  EXPECT_EQ(b->file_slot, 0);
  EXPECT_EQ(b->name[0], '\0');
  EXPECT_EQ(std::string(b->name_space, sizeof b->name_space), std::string(sizeof b->name_space, '\0'));
  EXPECT_EQ(b->param_index, 0);
  for (int kind : b->param_kinds) EXPECT_EQ(kind, 0);
  EXPECT_EQ(std::string(b->param_names[0], sizeof b->param_names[0]),
            std::string(sizeof b->param_names[0], '\0'));
  EXPECT_EQ(b->param_values, nullptr);
  EXPECT_EQ(b->start, nullptr);
  EXPECT_EQ(b->end, nullptr);
  EXPECT_EQ(b->while_cond[0], nullptr);
  EXPECT_EQ(b->select_end[SCRIPT_STACK_DEPTH - 1], nullptr);
  EXPECT_EQ(b->while_depth, 0);
  EXPECT_EQ(b->select_depth, 0);
  EXPECT_EQ(b->select_done[SCRIPT_STACK_DEPTH - 1], 0);
  EXPECT_EQ(b->saved_id, 0);
  EXPECT_EQ(b->saved_return_to, 0);
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(b->return_to, nullptr);
  EXPECT_EQ(b->list_next, nullptr);
  EXPECT_EQ(b->command_texts_written, 0);
  EXPECT_EQ(b->command_texts, nullptr);
  EXPECT_EQ(b->place_valid, 0);
  EXPECT_EQ(b->place_seq.load(), 0u);
  EXPECT_EQ(b->mode, BLOCK_MODE_MAIN);
  EXPECT_EQ(b->delete_objects, 1);
  EXPECT_EQ(b->in_use, 1);
  script_context_free(ctx);
}

}  // namespace
