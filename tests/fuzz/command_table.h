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
