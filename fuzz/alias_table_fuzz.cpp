// The alias table of an application against a plain map: any sequence of
// set, delete and find leaves every alias found at the instance the map
// says, and nothing found that the map does not hold.
//
// Input: a sequence of operations, each an opcode byte, an instance byte
// and, for set and find, a length byte and that many alias bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "core/platform_global.h"
#include "lyr.h"

namespace {

class PlainInst : public CInstance {
public:
    void InstanceEntry(CMessage* const) override {}
};

constexpr uint16_t kAppId = 500;
constexpr uint16_t kInsts = 16;
constexpr uint8_t kMaxAlias = 6;

// An application object in the table without a task: enough for every
// alias operation, which runs in the caller.
class TableApp : public CAppTemplate<PlainInst, kInsts, kMaxAlias> {
public:
    TableApp() {
        ResetAliasTable();
        for (uint16_t i = 1; i <= kInsts; ++i) {
            CInstance& in = instances[i - 1];
            in.appId = kAppId;
            in.insId = i;
            in.curState = 0;
            in.aliasLen = 0;
            in.maxAliasLen = kMaxAlias;
        }
        lyr::PlatformGlobal().appTable[kAppId - 1] = this;
    }
    ~TableApp() override { lyr::PlatformGlobal().appTable[kAppId - 1] = nullptr; }
    CInstance& Inst(uint16_t no) { return instances[no - 1]; }
};

void Verify(TableApp& app, const std::map<std::string, uint16_t>& model, const std::string& probe) {
    for (const auto& [alias, no] : model) {
        CInstance* got = app.FindInstByAlias(alias.data(), static_cast<uint8_t>(alias.size()));
        if (got != &app.Inst(no)) std::abort();
    }
    if (!probe.empty() && model.count(probe) == 0 &&
        app.FindInstByAlias(probe.data(), static_cast<uint8_t>(probe.size())) != nullptr)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TableApp app;
    std::map<std::string, uint16_t> model;
    std::map<uint16_t, std::string> held;
    size_t at = 0;
    while (at + 2 <= size) {
        uint8_t op = data[at] % 3;
        uint16_t no = static_cast<uint16_t>(1 + data[at + 1] % kInsts);
        at += 2;
        std::string alias;
        if (op != 1 && at < size) {
            size_t len = data[at++] % (kMaxAlias + 2);
            if (len > size - at) len = size - at;
            alias.assign(reinterpret_cast<const char*>(data + at), len);
            at += len;
        }
        CInstance& inst = app.Inst(no);
        if (op == 0) {
            if (held.count(no)) {
                inst.DeleteAlias();
                model.erase(held[no]);
                held.erase(no);
            }
            int r = inst.SetAlias(alias.data(), static_cast<uint8_t>(alias.size()));
            int want = alias.empty() || alias.size() > kMaxAlias ? LYR_FAIL
                       : model.count(alias)                      ? LYR_ALIAS_HELD
                                                                 : LYR_OK;
            if (r != want) std::abort();
            if (r == LYR_OK) {
                model[alias] = no;
                held[no] = alias;
            }
        } else if (op == 1) {
            inst.DeleteAlias();
            if (held.count(no)) {
                model.erase(held[no]);
                held.erase(no);
            }
        }
        Verify(app, model, alias);
    }
    return 0;
}
