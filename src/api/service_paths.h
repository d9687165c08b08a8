#pragma once

#include <QString>

// Where the application's own speech service keeps its data (database, temporary audio, models/): the folder the
// service uses by default, so a service started by hand for the same user shares it.
//   MIRELO_SERVICE_DATA_DIR when set
//   <MIRELO_DATA_DIR>/mirelo-service when the application's own data folder is given (tests and scripted runs)
//   Linux: $XDG_STATE_HOME/mirelo-service, else ~/.local/state/mirelo-service
//   Windows: %LOCALAPPDATA%\mirelo\service
QString serviceDataDirectory();

// The folder the service looks in first for a local speech model: <data folder>/models.
QString serviceModelDirectory();
