       01  CUSTOMER.
           05  CUST-ID        PIC 9(5).
           05  CUST-NAME      PIC X(12).
           05  BALANCE        PIC S9(5)V99 COMP-3.
           05  VISITS         PIC S9(4) COMP.
           05  MONTHLY        PIC S9(3) COMP-3 OCCURS 2.
