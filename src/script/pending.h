// Entry points of the sound, text and wait-icon modules that land beside this one.
#pragma once
int text_set_interval(int ms);
int text_set_margins(int column, int row);
