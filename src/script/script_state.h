// The script state of a save slot: every context of the game's root chain with its loaded
// files, its blocks and their stacks, written as the "QVSS" block and read back either into
// a detached scratch chain (checking: nothing of the running engine changes) or into the
// game's root chain (restoring).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "script/block.h"

constexpr uint32_t SCRIPT_STATE_SIGNATURE = 0xF1F257C5u;

// The block of the game's root chain (a mem_alloc block, *size its length); saves the read
// flags as well and gives null when they could not be saved.
uint8_t* script_state_serialize(uint32_t* size);
// Reads the whole block into a detached chain and frees it again: 1 when every field holds
// (sizes, texts, offsets, ids, depths and flags) and some context was running. Nothing of
// the running engine, the read flags or the threads is touched. The saved unique ids of the
// contexts read go to `unique_ids` when it is given. A refused block names the record that
// did not hold in `where` ("context 1, block 3", "its header", ...) when it is given.
int script_state_check(const uint8_t* block, uint32_t size,
                       std::vector<int>* unique_ids = nullptr, std::string* where = nullptr);
// Rebuilds the game's root chain from a checked block (the chain must be empty); the
// running context's thread is created suspended and stored in the root. On failure every
// script is stopped and 0 returned, and `where` (when given) names the record that failed.
int script_state_restore(const uint8_t* block, uint32_t size, std::string* where = nullptr);
// Puts a file (bound to its path, holding its text) into a slot of the context: the slot
// already holding that path, else the first free one, whose definitions are scanned (a text
// whose scan fails stays in the slot without blocks, as the saving game held it). The
// handle is taken over (cleared) when it was put into a new slot. The slot, or -1.
int script_slot_load(ScriptFile* file, ScriptContext* ctx);
