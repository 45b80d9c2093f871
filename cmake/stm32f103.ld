/*
 * Memory layout of any image on the STM32F103 medium-density part (64 KiB flash, 20 KiB RAM).
 *
 * Flash: RESET (vector table) at 0x08000000, then code and constants (moncode and SecSon among
 *        them), then the flash image of the initialised data.
 * RAM:   initialised data at 0x20000000 (every variable of the firmware, zero-initialised ones
 *        included, so the start-up copies one block), then STACK (1024 bytes, aligned on 8).
 *
 * Behind a boot loader: FLASH_ORIGIN (--defsym, from the image's rule) moves the image, its vector
 * table first, to a later address in flash (0x08002000); the boot loader keeps the flash below and
 * hands over to the table there. The table's address must suit SCB_VTOR: a multiple of 256 bytes
 * (59 vectors, aligned on their size rounded up to a power of two).
 *
 * What belongs to one image comes from its rule in cmake/firmware.cmake: the expected data size
 * on the link command (--defsym=DATA_SIZE_EXPECTED=...), so a variable that appears or
 * disappears stops the link with a message, and a second script with the addresses of its stack
 * and of __initial_sp.
 */
FLASH_ORIGIN = DEFINED(FLASH_ORIGIN) ? FLASH_ORIGIN : 0x08000000;

MEMORY
{
    FLASH (rx)  : ORIGIN = FLASH_ORIGIN, LENGTH = 64K - (FLASH_ORIGIN - 0x08000000)
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

ENTRY(Reset_Handler)

SECTIONS
{
    RESET FLASH_ORIGIN :
    {
        KEEP(*(RESET))
    } > FLASH

    .text :
    {
        *(.text .text.*)
    } > FLASH

    moncode :
    {
        *(moncode)
    } > FLASH

    .rodata :
    {
        *(.rodata .rodata.*)
    } > FLASH

    SecSon : ALIGN(4)
    {
        KEEP(*(SecSon))
    } > FLASH

    /* Static constructors are never run by this start-up: there must be none. */
    .init_array :
    {
        *(.preinit_array*) *(.init_array*) *(.ctors*) *(.fini_array*) *(.dtors*)
    } > FLASH

    /* Initialised data. The firmware is compiled with -fno-zero-initialized-in-bss, so the
       variables that start at 0 are here too and the flash image carries their zeros. */
    .data : ALIGN(4)
    {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
    } > RAM AT > FLASH

    /* Its flash image directly follows that of .data, at the same distance as in RAM, so the
       start-up copies both in one block. */
    maram : AT(LOADADDR(.data) + (ADDR(maram) - ADDR(.data))) ALIGN(4)
    {
        *(maram)
        . = ALIGN(4);
        __data_end = .;
    } > RAM
    __data_load = LOADADDR(.data);

    /* Nothing may land in .bss: the RAM layout has no room for it. */
    .bss (NOLOAD) :
    {
        *(.bss .bss.*) *(COMMON)
    } > RAM

    STACK (NOLOAD) : ALIGN(8)
    {
        *(STACK)
    } > RAM

    /DISCARD/ :
    {
        *(.ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.*)
        *(.comment .note*)
    }

    .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(SIZEOF(RESET) == 236, "RESET: the vector table must be 59 words (236 bytes) at 0x08000000")
ASSERT(FLASH_ORIGIN >= 0x08000000 && FLASH_ORIGIN < 0x08010000 && FLASH_ORIGIN % 256 == 0,
       "FLASH_ORIGIN: the vector table must lie in flash on a 256-byte boundary (SCB_VTOR)")
ASSERT(SIZEOF(.init_array) == 0, "static constructors or destructors found: the start-up runs none")
ASSERT(LOADADDR(maram) == LOADADDR(.data) + (ADDR(maram) - ADDR(.data)),
       "maram: its flash image does not follow .data's, the start-up copy would be wrong")
ASSERT(__data_start == 0x20000000, "RAM: initialised data must start at 0x20000000")
ASSERT(__data_end - __data_start == DATA_SIZE_EXPECTED,
       "RAM: the initialised data is not the size this image declares: a variable was added or removed")
ASSERT(SIZEOF(.bss) == 0, ".bss is not empty: every variable belongs to the initialised data")
ASSERT(SIZEOF(STACK) == 1024, "STACK must be 1024 bytes")
