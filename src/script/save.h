// Save slots and the folders of the save folder.
#pragma once

// Makes sure the save folder exists with its common and images folders (slot 0), or the
// slot's own folder; 1 when they exist afterwards.
int save_dirs_ensure(int slot);
