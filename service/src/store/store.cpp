#include "store/store.h"

#include "core/config.h"

std::unique_ptr<Store> makeStore(const Config& config) {
#ifndef _WIN32 // the Windows build has no PostgreSQL store (its configuration refuses MIRELO_DATABASE_URL)
    if (!config.databaseUrl.empty())
        return makePostgresStore(config.databaseUrl, config.databasePool, config.databaseConnectTimeoutS);
#endif
    return makeSqliteStore(config.dataDir / "mirelo-service.db", config.dataDir / "audio");
}
