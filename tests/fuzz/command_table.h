// The statement families of the command fuzzer: each pattern's {X} is one value of the
// fuzzer's argument pool X. Shared with the seed writer, which builds inputs by family.
#pragma once

#include <cstddef>

// A save, and every other time a load of it: the run goes on after the save either way.
constexpr char kSaveAndLoad[] =
    "$saves = $saves + 1; Save(1); #passes = #passes + 1; if (#passes < $saves * 2) { Load(1); }";

// The last save and load of every input: the same, and the load marked in a persistent
// variable, so the run knows the load it judges has been asked for.
constexpr char kFinalSaveAndLoad[] =
    "$saves = $saves + 1; Save(1); #passes = #passes + 1; "
    "if (#passes < $saves * 2) { #fuzz_loading = 1; Load(1); }";

// Every command family; {X} is one value of pool X.
inline const char* const kStatements[] = {
    "CreateColor(\"{N}\", {Z}, {P}, {P}, {S}, {S}, {R});",
    "CreateTexture(\"{N}\", {Z}, {P}, {P}, \"{I}\");",
    "CreateTexture(\"{N}\", {Z}, {P}, {P}, \"{J}\");",
    "CreateClipTexture(\"{N}\", {Z}, {P}, {P}, {S}, {S}, {S}, {S}, \"{I}\");",
    "CreateDifferenceTexture(\"{N}\", {Z}, {P}, {P}, \"{I}\", \"{I}\");",
    "CreateFrame(\"{N}\", {Z}, {P}, {P}, \"#102030\", \"{I}\");",
    "CreateMask(\"{N}\", {Z}, {P}, {P}, \"{I}\", {B});",
    "CreateStencil(\"{N}\", {Z}, {P}, {P}, {A}, \"{I}\", {B});",
    "CreateSurface(\"{N}\", {Z}, {P}, {P}, {B});",
    "CreateEffect(\"{N}\", {Z}, {P}, {P}, {S}, {S}, \"{E}\");",
    "CreateCube(\"{N}\", {Z}, \"{C}\", \"{C}\", \"{C}\", \"{C}\", \"{C}\", \"{C}\");",
    "CreateScrollbar(\"{N}\", {Z}, {P}, {P}, {P}, {P}, {S}, {D}, \"{I}\");",
    "CreateWindow(\"{N}\", {Z}, {P}, {P}, {S}, {S}, {B});",
    "CreateCamera(\"{N}\", {P}, {P}, {S});",
    "CreateName(\"{N}\");",
    "CreateChoice(\"{N}\");",
    "CreateText(\"{N}\", {Z}, {P}, {P}, AUTO, {S}, \"ab\");",
    "CreateSound(\"{N}\", SE, \"sound/s\");",
    "CreateMovie(\"{N}\", {Z}, {P}, {P}, {B}, {B}, \"missing.mkv\");",
    "CreateProcess(\"{N}\", 0, 0, 0, \"maker\");",
    "CreateAnimation(\"{N}\", {Z}, {P}, {P}, \"{I}\");",
    "CreateBacklog(\"{N}\", {Z});",
    "LoadImage(\"{N}\", \"{I}\");",
    "LoadImage(\"{N}\", \"{I}\");",
    "LoadClipImage(\"{N}\", {S}, {S}, {S}, {S}, \"{I}\");",
    "LoadColor(\"{N}\", {S}, {S}, {R});",
    "LoadText(\"{N}\", \"{N}\", \"m1\", {S}, {S}, 0, 32);",
    "LoadFile(\"{F}\", {B});",
    "LoadFile(\"{F}\", TRUE);",
    "UnloadFile(\"{F}\");",
    "Delete(\"{M}\");",
    "Delete(\"*\");",
    "Request(\"{M}\", {K});",
    "SetShade(\"{M}\", {H});",
    "SetTone(\"{M}\", {O});",
    "SetShade(\"{Q}\", {H});",
    "SetTone(\"{Q}\", {O});",
    "SetImage(\"{M}\", \"{I}\");",
    "SetComposite(\"{M}\", {S}, {S}, \"{I}\");",
    "SetSurface(\"{M}\", \"{N}\");",
    "SetAlias(\"{M}\", \"al\");",
    "SetVertex(\"{M}\", center, middle);",
    "SetBlur(\"{M}\", 1, 4, 500, 16, {B});",
    "SetFov(\"{M}\", {S});",
    "SetScrollbar(\"{M}\", \"{N}\");",
    "SetScrollSpeed(\"{M}\", {S});",
    "DrawEffect(\"{M}\", {T}, \"{E}\", {S}, {S}, {W});",
    "DrawEffect(\"{M}\", {T}, \"{E}\", {S}, {S}, {W});",
    "DrawEffect(\"{M}\", {T}, \"{E}\", 200, 100, NULL);",
    "Draw({T});",
    "DrawTransition(\"{M}\", {T}, 0, 1000, 100, NULL, \"{I}\");",
    "Move(\"{M}\", {T}, {P}, {P}, {W}, {B});",
    "BezierMove(\"{M}\", {T}, (0,0){0,0}{100,100}(100,100));",
    "Fade(\"{M}\", {T}, {A}, {W}, {B});",
    "Zoom(\"{M}\", {T}, {S}, {S}, {W}, {B});",
    "Rotate(\"{M}\", {T}, {P}, {P}, {P});",
    "Shake(\"{M}\", {T}, 10, 10, 0, 0, 500);",
    "Wait({T});",
    "SetVolume(\"{M}\", {T}, {A});",
    "SetLoop(\"{M}\", {B});",
    kSaveAndLoad,
};

inline constexpr size_t kFamilies = sizeof kStatements / sizeof kStatements[0];

// Script shapes, chosen by a family byte of 128 and above (below it the byte chooses a
// command family as it always did): scenes, chapters and cuts of the game's other files
// (shapes.txt, lib.txt, and broken.txt and open.txt, whose scans fail) entered every way,
// also as the last statement of a block; the start script's own #include lines (a shape
// that starts with "#include" goes to the head of the script); message lines with inline
// code and waits; process blocks that save; commands with their trailing arguments left
// out or empty; effects over odd sizes; and a few thousand objects. {Y} is the name the
// statement's first {N} chose.
inline const char* const kShapes[] = {
    "call_scene shapes.txt->{V}",
    "if (1) {\n\t\tcall_scene shapes.txt->{V}\n\t}",
    "call_chapter shapes.txt->{V}",
    "call_cut {c};",
    "if (1) {\n\t\tcall_cut {c};\n\t}",
    "call_scene {k}",
    "#include \"lib.txt\"",
    "#include \"{k}\"",
    "lib_twice({S});",
    "CreateName(\"{N}\"); LoadText(\"main\", \"fuzz_msg\", \"{U}\", 640, 200, 0, 16); "
    "Request(\"fuzz_msg/*\", Enter);",
    "WaitText(\"fuzz_msg/*\");",
    "CreateProcess(\"{N}\", 0, 0, 0, \"{c}\"); Request(\"{Y}\", Start);",
    "CreateProcess(\"{N}\", 0, 0, 0, \"{c}\"); Request(\"{Y}\", Start); " "$saves = $saves + 1; Save(1); #passes = #passes + 1; if (#passes < $saves * 2) { Load(1); }",
    "Request(\"{M}\", {K});",
    "LoadText(\"main\", \"fuzz_msg\", \"{U}\");",
    "LoadText(\"main\", \"fuzz_msg\", \"{U}\",,,,);",
    "CreateColor(\"{N}\", {Z}, {P}, {P}, {S}, {S});",
    "CreateText(\"{N}\", {Z}, {P}, {P});",
    "Fade(\"{M}\", {T}, {A});",
    "Move(\"{M}\", {T}, {P}, {P});",
    "Zoom(\"{M}\", {T}, {S}, {S});",
    "DrawEffect(\"{M}\", {T}, \"{E}\");",
    "DrawEffect(\"{M}\", {T}, \"{E}\", , , );",
    "CreateColor(\"{N}\", {Z}, {P}, {P}, {G}, {G}, {R}); DrawEffect(\"{Y}\", {T}, \"{E}\", 0, 1000, NULL);",
    "CreateTexture(\"{N}\", {Z}, {P}, {P}, \"image/odd.png\"); DrawEffect(\"{Y}\", {T}, \"{E}\", 0, 1000, NULL);",
    "CreateEffect(\"{N}\", {Z}, {P}, {P}, {G}, {G}, \"{E}\");",
    "$fuzz_k = 0; while ($fuzz_k < {X}) { CreateColor(String(\"k%d\", $fuzz_k), 1, $fuzz_k, 0, 2, 2, "
    "#FF0000); $fuzz_k = $fuzz_k + 1; }",
    kSaveAndLoad,
};

inline constexpr size_t kShapeFamilies = sizeof kShapes / sizeof kShapes[0];
