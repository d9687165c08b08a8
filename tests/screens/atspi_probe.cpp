// Looks at a running program from outside, through the accessibility bus as a screen reader does, so that the
// program under test keeps serving the bus while it is asked (a call from its own main thread would wait on itself).
//
//     atspi_probe PID NAME...            one line per NAME: name, role, actions, parent's role and name
//     atspi_probe PID --do ACTION NAME   performs ACTION on the element NAME; prints "done" or why not
//
// An element is the first one in the program's tree whose accessible name is NAME.
#include <atspi/atspi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string take(gchar* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

AtspiAccessible* find(AtspiAccessible* node, const std::string& name, int depth) {
    if (!node || depth > 40)
        return nullptr;
    if (take(atspi_accessible_get_name(node, nullptr)) == name)
        return static_cast<AtspiAccessible*>(g_object_ref(node));
    const int n = atspi_accessible_get_child_count(node, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
        AtspiAccessible* hit = find(child, name, depth + 1);
        if (child)
            g_object_unref(child);
        if (hit)
            return hit;
    }
    return nullptr;
}

AtspiAccessible* application(int pid) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    const int n = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < n; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (app && int(atspi_accessible_get_process_id(app, nullptr)) == pid)
            return app;
        if (app)
            g_object_unref(app);
    }
    return nullptr;
}

std::vector<std::string> actions(AtspiAccessible* node) {
    std::vector<std::string> out;
    AtspiAction* action = atspi_accessible_get_action_iface(node);
    if (!action)
        return out;
    const int n = atspi_action_get_n_actions(action, nullptr);
    for (int i = 0; i < n; ++i)
        out.push_back(take(atspi_action_get_action_name(action, i, nullptr)));
    g_object_unref(action);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    if (atspi_init() < 0)
        return 3;
    AtspiAccessible* app = application(std::atoi(argv[1]));
    if (!app) {
        std::puts("no such application");
        return 4;
    }
    if (std::strcmp(argv[2], "--do") == 0 && argc == 5) {
        AtspiAccessible* node = find(app, argv[4], 0);
        if (!node) {
            std::puts("missing");
            return 5;
        }
        const std::vector<std::string> names = actions(node);
        for (size_t i = 0; i < names.size(); ++i) {
            if (names[i] != argv[3])
                continue;
            AtspiAction* action = atspi_accessible_get_action_iface(node);
            const bool ok = atspi_action_do_action(action, int(i), nullptr);
            g_object_unref(action);
            std::puts(ok ? "done" : "refused");
            return ok ? 0 : 6;
        }
        std::puts("no such action");
        return 7;
    }
    for (int i = 2; i < argc; ++i) {
        AtspiAccessible* node = find(app, argv[i], 0);
        if (!node) {
            std::printf("%s\tmissing\n", argv[i]);
            continue;
        }
        std::string list;
        for (const std::string& a : actions(node))
            list += (list.empty() ? "" : ",") + a;
        AtspiAccessible* parent = atspi_accessible_get_parent(node, nullptr);
        const std::string parentRole = parent ? take(atspi_accessible_get_role_name(parent, nullptr)) : "";
        const std::string parentName = parent ? take(atspi_accessible_get_name(parent, nullptr)) : "";
        std::printf("%s\t%s\t%s\t%s\t%s\n", argv[i], take(atspi_accessible_get_role_name(node, nullptr)).c_str(),
                    list.c_str(), parentRole.c_str(), parentName.c_str());
        if (parent)
            g_object_unref(parent);
        g_object_unref(node);
    }
    return 0;
}
