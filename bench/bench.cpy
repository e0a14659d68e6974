      * Benchmark record: 20 fields in 209 bytes mixing text, zoned,
      * packed decimal with scale and binary (bench/cbgen.cpp writes it).
       01  BENCH-REC.
           05  CUST-ID           PIC 9(10).
           05  CUST-NAME         PIC X(30).
           05  CUST-CITY         PIC X(20).
           05  CUST-STATE        PIC XX.
           05  ACCT-TYPE         PIC X.
           05  OPEN-DATE         PIC 9(8).
           05  BALANCE           PIC S9(11)V99 COMP-3.
           05  CREDIT-LIMIT      PIC S9(9)V99 COMP-3.
           05  RATE              PIC S9V9(5) COMP-3.
           05  TXN-COUNT         PIC S9(9) COMP.
           05  BRANCH            PIC 9(4) COMP.
           05  LAST-AMOUNT       PIC S9(7)V99.
           05  FEES              PIC S9(5)V99 COMP-3.
           05  POINTS            PIC S9(18) COMP.
           05  PHONE             PIC X(15).
           05  EMAIL             PIC X(40).
           05  STATUS-CODE       PIC XX.
           05  SCORE             PIC S9(3) COMP-3.
           05  TAX-ID            PIC 9(9).
           05  NOTES             PIC X(26).
