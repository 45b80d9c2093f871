#include "unicorn_core.h"

#include <fmt/format.h>
#include <unicorn/unicorn.h>

#include <memory>
#include <stdexcept>

#include "elf_image.h"

namespace oracle {

namespace {

void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) {
        throw std::runtime_error(fmt::format("Unicorn: {}: {}", what, uc_strerror(e)));
    }
}

constexpr int kRegs[16] = {UC_ARM_REG_R0,  UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                           UC_ARM_REG_R4,  UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                           UC_ARM_REG_R8,  UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                           UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR,  UC_ARM_REG_PC};

}  // namespace

std::string Outcome::text() const {
    if (!exception) return "completed";
    return fmt::format("exception (interrupt {}, {})", intno,
                       uc_strerror(static_cast<uc_err>(error)));
}

UnicornCore::UnicornCore(const std::vector<std::uint8_t>& flash, bool far_code) : flash_(flash) {
    flash_.resize(sim::kFlashSize, 0xFF);
    check(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), "open");
    check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "cpu model");
    check(uc_mem_map_ptr(uc_, sim::kFlashBase, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC,
                         flash_.data()),
          "map flash");
    check(uc_mem_map(uc_, sim::kRamBase, sim::kRamSize, UC_PROT_ALL), "map RAM");
    if (far_code) {
        // 2 MiB either side: B<cond>.W reaches 1 MiB
        check(uc_mem_map(uc_, 0x1FE00000, 0x00200000, UC_PROT_ALL), "map below RAM");
        check(uc_mem_map(uc_, 0x20005000, 0x001FB000, UC_PROT_ALL), "map above RAM");
    }
    uc_hook h = 0;
    check(uc_hook_add(uc_, &h, UC_HOOK_INTR, reinterpret_cast<void*>(&UnicornCore::on_intr), this,
                      1, 0),
          "interrupt hook");
    check(uc_hook_add(uc_, &h, UC_HOOK_INSN_INVALID,
                      reinterpret_cast<void*>(&UnicornCore::on_invalid), this, 1, 0),
          "invalid hook");
}

UnicornCore::~UnicornCore() {
    uc_close(uc_);
}

void UnicornCore::map_mmio(std::uint32_t base, std::uint32_t size, Read read, Write write) {
    mmio_.push_back(std::make_unique<Mmio>(Mmio{base, std::move(read), std::move(write)}));
    Mmio* m = mmio_.back().get();
    check(uc_mmio_map(uc_, base, size, &UnicornCore::mmio_read, m, &UnicornCore::mmio_write, m),
          "map MMIO");
}

std::uint64_t UnicornCore::mmio_read(uc_struct* /*uc*/, std::uint64_t off, unsigned size, void* m) {
    auto* mm = static_cast<Mmio*>(m);
    return mm->read(mm->base + static_cast<std::uint32_t>(off), size);
}

void UnicornCore::mmio_write(uc_struct* /*uc*/, std::uint64_t off, unsigned size, std::uint64_t v,
                             void* m) {
    auto* mm = static_cast<Mmio*>(m);
    mm->write(mm->base + static_cast<std::uint32_t>(off), size, static_cast<std::uint32_t>(v));
}

void UnicornCore::on_intr(uc_struct* uc, std::uint32_t intno, void* self) {
    auto* s = static_cast<UnicornCore*>(self);
    s->last_.exception = true;
    s->last_.intno = static_cast<int>(intno);
    uc_emu_stop(uc);
}

bool UnicornCore::on_invalid(uc_struct* uc, void* self) {
    auto* s = static_cast<UnicornCore*>(self);
    s->last_.exception = true;
    uc_emu_stop(uc);
    return true;
}

void UnicornCore::count_instructions() {
    uc_hook h = 0;
    check(uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&UnicornCore::on_code), this,
                      1, 0),
          "code hook");
}

void UnicornCore::on_code(uc_struct* /*uc*/, std::uint64_t /*addr*/, std::uint32_t /*size*/,
                          void* self) {
    ++static_cast<UnicornCore*>(self)->executed_;
}

std::uint32_t UnicornCore::reg(int r) const {
    std::uint32_t v = 0;
    uc_reg_read(uc_, r, &v);
    return v;
}

void UnicornCore::set_reg(int r, std::uint32_t v) {
    uc_reg_write(uc_, r, &v);
}

void UnicornCore::write_ram(std::uint32_t addr, const void* data, std::size_t n) {
    check(uc_mem_write(uc_, addr, data, n), "write memory");
    uc_ctl_remove_cache(uc_, addr, addr + n);
}

void UnicornCore::read_ram(std::uint32_t addr, void* data, std::size_t n) const {
    check(uc_mem_read(uc_, addr, data, n), "read memory");
}

void UnicornCore::load(const Snapshot& s) {
    // Stack pointers and CONTROL first: the SP register is the one CONTROL selects.
    set_reg(UC_ARM_REG_CONTROL, 0);
    set_reg(UC_ARM_REG_MSP, s.msp);
    set_reg(UC_ARM_REG_PSP, s.psp);
    set_reg(UC_ARM_REG_CONTROL, s.control);
    for (int i = 0; i < 15; ++i) {
        if (i != 13) set_reg(kRegs[i], s.r[i]);
    }
    set_reg(UC_ARM_REG_XPSR, (s.apsr & 0xF8000000U) | (1U << 24));
    set_reg(UC_ARM_REG_PRIMASK, s.primask);
    set_reg(UC_ARM_REG_BASEPRI, s.basepri);
    set_reg(UC_ARM_REG_FAULTMASK, s.faultmask);
    set_reg(UC_ARM_REG_PC, s.r[15] | 1U);
    if (!s.ram.empty()) {
        write_ram(sim::kRamBase, s.ram.data(), s.ram.size());
    }
}

Snapshot UnicornCore::save() const {
    Snapshot s;
    for (int i = 0; i < 16; ++i) {
        s.r[i] = reg(kRegs[i]);
    }
    s.r[15] &= ~1U;
    s.apsr = reg(UC_ARM_REG_XPSR) & 0xF8000000U;
    s.primask = reg(UC_ARM_REG_PRIMASK);
    s.basepri = reg(UC_ARM_REG_BASEPRI);
    s.faultmask = reg(UC_ARM_REG_FAULTMASK);
    s.control = reg(UC_ARM_REG_CONTROL);
    s.msp = reg(UC_ARM_REG_MSP);
    s.psp = reg(UC_ARM_REG_PSP);
    s.ram.resize(sim::kRamSize);
    read_ram(sim::kRamBase, s.ram.data(), s.ram.size());
    return s;
}

Outcome UnicornCore::step() {
    return run(1);
}

Outcome UnicornCore::run(std::uint64_t count, std::uint32_t until) {
    last_ = {};
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    const uc_err e = uc_emu_start(uc_, pc | 1U, until, 0, count);
    if (e != UC_ERR_OK) {
        last_.exception = true;
        last_.error = static_cast<int>(e);
    }
    return last_;
}

}  // namespace oracle
