// How the window's workers reach it: messages to appState.mainWindow.
#pragma once

#include "core/worker_link.h"

// The delivery to install (SetWorkerLink) before the window exists.
const WorkerLinkOps *WindowWorkerLink();
