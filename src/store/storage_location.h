#pragma once

#include <QString>

// The folder of the box store: MIRELO_DATA_DIR when set (tests and scripted runs), else the user's Documents folder.
QString storageDirectory();
