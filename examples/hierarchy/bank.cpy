      * A bank's unload: a customer, then its accounts, each followed by
      * its transactions. REC-TYPE, in the first byte of every kind, tells
      * them apart. Each record is as long as its kind (V records).
       01  CUST-REC.
           05  REC-TYPE       PIC X.
           05  CUST-ID        PIC 9(6).
           05  CUST-NAME      PIC X(20).
       01  ACCT-REC.
           05  REC-TYPE       PIC X.
           05  ACCT-NO        PIC 9(8).
           05  ACCT-KIND      PIC X(2).
           05  ACCT-BALANCE   PIC S9(9)V99 COMP-3.
       01  TXN-REC.
           05  REC-TYPE       PIC X.
           05  TXN-DATE       PIC 9(8).
           05  TXN-AMOUNT     PIC S9(7)V99 COMP-3.
