      * Benchmark record of an account file: 24 columns in 200 bytes, as
      * bench/acctdata.h writes them. Padded names and addresses, a date
      * kept as text with a REDEFINES of its parts, packed amounts, binary
      * counts, a zoned amount, an OCCURS table of packed amounts; about
      * 8 % of the records hold a comma or a quote that CSV must quote.
       01  ACCOUNT-REC.
           05  ACCT-ID           PIC 9(10).
           05  CUST-NAME         PIC X(30).
           05  ADDR-LINE-1       PIC X(30).
           05  ADDR-LINE-2       PIC X(20).
           05  CITY              PIC X(18).
           05  STATE             PIC XX.
           05  POSTAL-CODE       PIC X(6).
           05  OPEN-DATE         PIC X(8).
           05  OPEN-PARTS REDEFINES OPEN-DATE.
               10  OPEN-YEAR     PIC 9(4).
               10  OPEN-MONTH    PIC 99.
               10  OPEN-DAY      PIC 99.
           05  BALANCE           PIC S9(9)V99 COMP-3.
           05  CREDIT-LIMIT      PIC S9(9)V99 COMP-3.
           05  BRANCH            PIC S9(4) COMP.
           05  TXN-COUNT         PIC S9(9) COMP.
           05  LAST-PAYMENT      PIC S9(7).
           05  MONTHLY-SPEND     PIC S9(7)V99 COMP-3 OCCURS 4.
           05  ACCT-TYPE         PIC X.
           05  PHONE             PIC X(12).
           05  RISK-SCORE        PIC S9(4) COMP.
           05  NOTES             PIC X(16).
