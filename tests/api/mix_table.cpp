// The mix table's shared parts: answers tallied and checked against a row, the whole table in one list, and the
// test program's entry, which with --surface prints the table's names and the tq library's parameter names
// (tests/api/check_mix_table.sh compares them with the exports).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "api/tq_param.h"
#include "mix_table.h"
#include "tqcam/tq.h"

namespace tqmix {

void Tally::add(int rc) {
    ++calls;
    if (rc == 0) ++accepted;
    std::lock_guard hold(lock);
    for (auto& [answer, count] : answers)
        if (answer == rc) {
            ++count;
            return;
        }
    answers.emplace_back(rc, 1);
}

void Mix::fail(const char* row, int rc, const char* what) {
    const std::string text = std::string(row ? row : "?") + (what && *what ? std::string(" (") + what + ")" : "") +
                             " answered " + std::to_string(rc);
    std::lock_guard hold(failures_lock);
    for (auto& [failure, count] : failures)
        if (failure == text) {
            ++count;
            return;
        }
    if (failures.size() < 256) failures.emplace_back(text, 1);
}

void Mix::record(const std::string& name, int rc, const Codes& allowed, const char* via) {
    auto it = tallies.find(name);
    if (it != tallies.end()) it->second.add(rc);
    if (!allowed.has(rc)) fail(name.c_str(), rc, via && name != via ? (std::string("in ") + via).c_str() : "");
}

// A parameter the camera took at set-up answers as its row allows. One it refused answers that refusal again, or
// what its row allows besides the family's refusals (106, 12) and success: a value another thread's call makes
// wrong meanwhile (a format without the readout depth, 101); a refusal another row lifts also success.
void Mix::check_write(const ParamPlan& plan, int rc, const char* via) {
    const Codes& row = plan.row->write_allowed;
    const bool allowed = plan.writable
                             ? row.has(rc)
                             : rc == plan.refusal || (rc == 0 && plan.row->lifted) ||
                                   (row.has(rc) && rc != 0 && rc != TQ_ERR_FAMILY && rc != KV_ERR_NOT_SUPPORTED);
    record(std::string("write ") + plan.row->name, rc, allowed ? Codes{rc} : Codes{}, via);
}

void Mix::check_read(const ParamRow& row, int rc, const char* via) {
    record(std::string("read ") + row.name, rc, row.read_allowed, via);
}

void Draw::expect(int rc, const Codes& allowed, const char* what) {
    mix->record(what, rc, allowed, row);
}

void Draw::check_value(bool same, const char* what) {
    if (!same) mix->fail(row, 0, (std::string("but read ") + what + " unlike the set-up").c_str());
}

std::vector<const Row*> all_rows() {
    std::vector<const Row*> rows;
    for (auto part : {tq_rows(), kv_rows(), legacy_rows(), kernel_rows(), gentl_rows()})
        for (const Row& r : part)
            rows.push_back(&r);
    return rows;
}

const Row* find_row(const char* name) {
    for (const Row* r : all_rows())
        if (!strcmp(r->name, name)) return r;
    return nullptr;
}

} // namespace tqmix

namespace {

// The table's entry points (with how each is driven, or why not) and parameter names, and the tq library's own
// parameter names, one a line.
int print_surface() {
    static constexpr const char* kDrives[] = {"any", "serial", "rounds", "images", "gentl", "no"};
    for (const tqmix::Row* r : tqmix::all_rows())
        printf("entry %s %s%s%s\n", r->name, kDrives[static_cast<int>(r->drive)], r->why ? " " : "",
               r->why ? r->why : "");
    for (const tqmix::ParamRow& p : tqmix::param_rows())
        printf("param %s\n", p.name);
    for (auto part : {image_parameter_rows(), colour_parameter_rows(), io_parameter_rows(), system_parameter_rows()})
        for (const TqParamRow& p : part)
            printf("library-param %s\n", p.name);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (!strcmp(argv[i], "--surface")) return print_surface();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
