// The user's folders, as UTF-8 absolute paths without a trailing '/'.
#pragma once
#include <string>

// $XDG_DATA_HOME, else ~/.local/share; 0 when neither can be found.
int folders_data_home(std::string& out);
// $XDG_DOCUMENTS_DIR, else ~/Documents; 0 when neither can be found.
int folders_documents(std::string& out);
