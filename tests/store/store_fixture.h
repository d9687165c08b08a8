#pragma once

// A local store of its own for each test: a fresh folder, the box store on it and the store opened there.

#include "common/coro.h"
#include "store/box_store.h"
#include "store/local_store.h"

#include <QTemporaryDir>
#include <memory>

struct FreshLocalStore {
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<BoxStore> boxes;
    std::unique_ptr<LocalStore> store;

    // A new empty folder with the store opened on it; the one before, if any, is closed first.
    void openStore() {
        closeStore();
        dir = std::make_unique<QTemporaryDir>();
        boxes = std::make_unique<BoxStore>(dir->path());
        store = std::make_unique<LocalStore>(boxes.get());
        syncWait(store->init());
    }
    // The store first, then the boxes it reads, then their folder.
    void closeStore() {
        store.reset();
        boxes.reset();
        dir.reset();
    }
};
