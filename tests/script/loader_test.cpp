// The loader: definitions, nested definitions, message text blocks, slots and paths, and
// broken or hostile scripts refused or survived.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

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

}  // namespace
