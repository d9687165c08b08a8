#include "store/store.h"

#include "core/config.h"

std::unique_ptr<Store> makeStore(const Config& config) {
    if (!config.databaseUrl.empty())
        return makePostgresStore(config.databaseUrl, config.databasePool, config.databaseConnectTimeoutS);
    return makeSqliteStore(config.dataDir / "mirelo-service.db", config.dataDir / "audio");
}
