/*
 * Start-up module, linked into every image.
 *
 * - the 59-word vector table in section RESET, placed at 0x08000000 by the linker script;
 * - the 1024-byte stack in section STACK; __initial_sp is the address just past it;
 * - Reset_Handler: fault enables, priority grouping, then the run-time start-up;
 * - the run-time start-up __main: data copy, zero fill, call of main;
 * - a weak default body for every exception and interrupt.
 *
 * Every vector name is weak: a module that defines a function of the same name takes its place
 * in the table when the image is linked.
 */
    .syntax unified
    .cpu cortex-m3
    .thumb

/* ---- Stack ---------------------------------------------------------------------------------- */
    .equ    Stack_Size, 0x400

    .section STACK, "aw", %nobits
    .balign 8
Stack_Mem:
    .space  Stack_Size
    .global __initial_sp
__initial_sp:

/* ---- Vector table --------------------------------------------------------------------------- */
    .section RESET, "a", %progbits
    .balign 4
    .global __Vectors
    .global __Vectors_End
    .global __Vectors_Size
__Vectors:
    .word   __initial_sp                 /*  0 initial stack pointer */
    .word   Reset_Handler                /*  1 */
    .word   NMI_Handler                  /*  2 */
    .word   HardFault_Handler            /*  3 */
    .word   MemManage_Handler            /*  4 */
    .word   BusFault_Handler             /*  5 */
    .word   UsageFault_Handler           /*  6 */
    .word   0, 0, 0, 0                   /*  7-10 reserved */
    .word   SVC_Handler                  /* 11 */
    .word   DebugMon_Handler             /* 12 */
    .word   0                            /* 13 reserved */
    .word   PendSV_Handler               /* 14 */
    .word   SysTick_Handler              /* 15 */
    /* Peripheral interrupt lines: IRQ n at word 16 + n */
    .word   WWDG_IRQHandler              /* IRQ 0 */
    .word   PVD_IRQHandler
    .word   TAMPER_IRQHandler
    .word   RTC_IRQHandler
    .word   FLASH_IRQHandler
    .word   RCC_IRQHandler               /* IRQ 5 */
    .word   EXTI0_IRQHandler
    .word   EXTI1_IRQHandler
    .word   EXTI2_IRQHandler
    .word   EXTI3_IRQHandler
    .word   EXTI4_IRQHandler             /* IRQ 10 */
    .word   DMA1_Channel1_IRQHandler
    .word   DMA1_Channel2_IRQHandler
    .word   DMA1_Channel3_IRQHandler
    .word   DMA1_Channel4_IRQHandler
    .word   DMA1_Channel5_IRQHandler     /* IRQ 15 */
    .word   DMA1_Channel6_IRQHandler
    .word   DMA1_Channel7_IRQHandler
    .word   ADC1_2_IRQHandler
    .word   USB_HP_CAN1_TX_IRQHandler
    .word   USB_LP_CAN1_RX0_IRQHandler   /* IRQ 20 */
    .word   CAN1_RX1_IRQHandler
    .word   CAN1_SCE_IRQHandler
    .word   EXTI9_5_IRQHandler
    .word   TIM1_BRK_IRQHandler
    .word   TIM1_UP_IRQHandler           /* IRQ 25 */
    .word   TIM1_TRG_COM_IRQHandler
    .word   TIM1_CC_IRQHandler
    .word   TIM2_IRQHandler
    .word   TIM3_IRQHandler
    .word   TIM4_IRQHandler              /* IRQ 30 */
    .word   I2C1_EV_IRQHandler
    .word   I2C1_ER_IRQHandler
    .word   I2C2_EV_IRQHandler
    .word   I2C2_ER_IRQHandler
    .word   SPI1_IRQHandler              /* IRQ 35 */
    .word   SPI2_IRQHandler
    .word   USART1_IRQHandler
    .word   USART2_IRQHandler
    .word   USART3_IRQHandler
    .word   EXTI15_10_IRQHandler         /* IRQ 40 */
    .word   RTCAlarm_IRQHandler
    .word   USBWakeUp_IRQHandler         /* IRQ 42 */
__Vectors_End:
    .equ    __Vectors_Size, __Vectors_End - __Vectors

/* ---- Reset ------------------------------------------------------------------------------------ */
    .text

    .macro  FUNCTION name
    .thumb_func
    .type   \name, %function
    .endm

    .weak   Reset_Handler
    FUNCTION Reset_Handler
Reset_Handler:
    ldr     r0, =SystemInit
    blx     r0
    /* MEMFAULTENA, BUSFAULTENA, USGFAULTENA: those faults get their own handlers instead of
       escalating to HardFault. */
    ldr     r0, =0xE000ED24             /* SCB_SHCSR */
    ldr     r1, [r0]
    orr     r1, r1, #0x00070000
    str     r1, [r0]
    dsb                                 /* the enables are in force before going on */
    /* VECTKEY 0x05FA, PRIGROUP 3: the four implemented priority bits are all pre-emption bits. */
    ldr     r0, =0xE000ED0C             /* SCB_AIRCR */
    ldr     r1, =0x05FA0300
    str     r1, [r0]
    ldr     r0, =__main
    bx      r0
    .size   Reset_Handler, . - Reset_Handler
    .pool

    .weak   SystemInit
    FUNCTION SystemInit
SystemInit:
    bx      lr
    .size   SystemInit, . - SystemInit

/*
 * Run-time start-up: SP back to the top, initialised data copied from its flash image, the rest
 * of RAM up to __initial_sp zero-filled, then main. The zero fill covers the stack, so neither
 * loop touches it; they work in registers only.
 */
    .global __main
    FUNCTION __main
__main:
    ldr     r0, =__initial_sp
    mov     sp, r0
    ldr     r0, =__data_load             /* source in flash */
    ldr     r1, =__data_start            /* destination in RAM */
    ldr     r2, =__data_end
1:  cmp     r1, r2
    bhs     2f
    ldr     r3, [r0], #4
    str     r3, [r1], #4
    b       1b
2:  ldr     r2, =__initial_sp            /* r1 = __data_end: zero-fill up to the stack top */
    movs    r3, #0
3:  cmp     r1, r2
    bhs     4f
    str     r3, [r1], #4
    b       3b
4:  bl      main
5:  b       5b                           /* main never returns; should it, stay here */
    .size   __main, . - __main
    .pool

/* ---- Default handlers ------------------------------------------------------------------------ */
/* Each system handler spins on its own address, so a stopped core shows which one it entered. */
    .macro  SPIN name
    .weak   \name
    FUNCTION \name
\name:
    b       .
    .size   \name, . - \name
    .endm

    SPIN    NMI_Handler
    SPIN    HardFault_Handler
    SPIN    MemManage_Handler
    SPIN    BusFault_Handler
    SPIN    UsageFault_Handler
    SPIN    SVC_Handler
    SPIN    DebugMon_Handler
    SPIN    PendSV_Handler
    SPIN    SysTick_Handler

/* Every peripheral line without a handler of its own lands here. */
    FUNCTION Default_Handler
Default_Handler:
    b       .
    .size   Default_Handler, . - Default_Handler

    .macro  DEFAULT name
    .weak   \name
    .thumb_set \name, Default_Handler
    .endm

    DEFAULT WWDG_IRQHandler
    DEFAULT PVD_IRQHandler
    DEFAULT TAMPER_IRQHandler
    DEFAULT RTC_IRQHandler
    DEFAULT FLASH_IRQHandler
    DEFAULT RCC_IRQHandler
    DEFAULT EXTI0_IRQHandler
    DEFAULT EXTI1_IRQHandler
    DEFAULT EXTI2_IRQHandler
    DEFAULT EXTI3_IRQHandler
    DEFAULT EXTI4_IRQHandler
    DEFAULT DMA1_Channel1_IRQHandler
    DEFAULT DMA1_Channel2_IRQHandler
    DEFAULT DMA1_Channel3_IRQHandler
    DEFAULT DMA1_Channel4_IRQHandler
    DEFAULT DMA1_Channel5_IRQHandler
    DEFAULT DMA1_Channel6_IRQHandler
    DEFAULT DMA1_Channel7_IRQHandler
    DEFAULT ADC1_2_IRQHandler
    DEFAULT USB_HP_CAN1_TX_IRQHandler
    DEFAULT USB_LP_CAN1_RX0_IRQHandler
    DEFAULT CAN1_RX1_IRQHandler
    DEFAULT CAN1_SCE_IRQHandler
    DEFAULT EXTI9_5_IRQHandler
    DEFAULT TIM1_BRK_IRQHandler
    DEFAULT TIM1_UP_IRQHandler
    DEFAULT TIM1_TRG_COM_IRQHandler
    DEFAULT TIM1_CC_IRQHandler
    DEFAULT TIM2_IRQHandler
    DEFAULT TIM3_IRQHandler
    DEFAULT TIM4_IRQHandler
    DEFAULT I2C1_EV_IRQHandler
    DEFAULT I2C1_ER_IRQHandler
    DEFAULT I2C2_EV_IRQHandler
    DEFAULT I2C2_ER_IRQHandler
    DEFAULT SPI1_IRQHandler
    DEFAULT SPI2_IRQHandler
    DEFAULT USART1_IRQHandler
    DEFAULT USART2_IRQHandler
    DEFAULT USART3_IRQHandler
    DEFAULT EXTI15_10_IRQHandler
    DEFAULT RTCAlarm_IRQHandler
    DEFAULT USBWakeUp_IRQHandler
