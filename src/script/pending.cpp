/*
 * Both text settings take any value and return 1 without storing it.
 */
#include "script/pending.h"
int text_set_interval(int) { return 1; }
int text_set_margins(int, int) { return 1; }
