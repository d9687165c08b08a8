/*
 * Supplies the default UI Automation access, whose availability is read once from
 * uiaClientRegistered() when the object is built.
 */
#include "uia_insert.h"

namespace winhost {

namespace {

class SystemUiaAccess : public UiaAccess {
public:
    SystemUiaAccess() : m_registered(uiaClientRegistered()) {}
    bool available() override { return m_registered; }
    std::unique_ptr<UiaField> focusedField(DWORD) override { return nullptr; }

private:
    bool m_registered;
};

} // namespace

std::unique_ptr<UiaAccess> makeSystemUiaAccess() {
    return std::make_unique<SystemUiaAccess>();
}

} // namespace winhost
