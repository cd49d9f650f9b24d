// Placeholder until the configuration test lands: the button does nothing.
#include "configtest/config_test.h"

void StartConfigTest() {}
void OnConfigLabel() {}
void OnConfigDone() {}
