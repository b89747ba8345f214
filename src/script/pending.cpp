#include "script/pending.h"
int sound_update_master_volumes() { return 1; }
int text_set_interval(int) { return 1; }
int text_set_margins(int, int) { return 1; }
int wait_icon_reload(int, int) { return 0; }
int wait_icon_select(int) { return 1; }
int wait_icon_refresh(int) { return 1; }
