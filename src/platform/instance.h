// The single instance: the first start of the program holds a name; a later start finds it
// held, asks the holder to raise its window and steps back.
#pragma once

constexpr const char* INSTANCE_DEFAULT_NAME = "QVS-0001";

// Called on the listening thread when a later start asks for the window to come forward.
typedef void (*InstanceRaiseCallback)(void* user);

// Takes the name (null: INSTANCE_DEFAULT_NAME; the environment variable
// OSTREVAN_INSTANCE_NAME, when set, replaces either). The name is held per user.
// Returns 1 when this is the first instance: it then listens for raise requests and calls
// on_raise (may be null) for each; 0 when another instance holds the name (it has been
// sent the raise request); -1 on error (also when this process already holds a name).
int instance_acquire(const char* name, InstanceRaiseCallback on_raise, void* user);
// Stops listening and frees the name. Safe to call when nothing is held.
void instance_release();
