// Entry points of the sound, text and wait-icon modules that land beside this one.
#pragma once
int sound_update_master_volumes();
int text_set_interval(int ms);
int text_set_margins(int column, int row);
