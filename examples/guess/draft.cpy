      * Draft layout guessed from the data of sample.dat by
      * trolvane-copybook --guess.
      * Record length 119: bytes 119 apart agree 64% (class and value),
      * 5 points above 118 and 120 apart; it divides the file size 35700
      * (300 records).
      * 300 records looked at.
      * A decimal scale is not in the data: every number here is whole.
      * Put the V (S9(5)V99) where the documentation places the decimal
      * point. Names are FLD- and the field's first byte (from 1); each
      * field's comment gives its kind, the confidence (0 to 1) and
      * sample values read with that type.
      * Decode the file with this draft:
      *    trolvane-copybook --record-format F --record-length 119 \
      *      --encoding cp037 --float ieee draft.cpy sample.dat
       01  DRAFT-RECORD.
      * zoned, 3 bytes at 1, confidence 0.90: digits in every record.
      * E.g. 15 19 23
           05  FLD-0001          PIC 9(3).
      * float (IEEE), 4 bytes at 4, confidence 0.80: IEEE exponent byte,
      * short decimal readings (2.8 digits). E.g. 450 83700 27.9
           05  FLD-0004          COMP-1.
      * packed, 2 bytes at 8, confidence 0.95: sign nibble C/D in every
      * record. E.g. 38 4 -7
           05  FLD-0008          PIC S9(3) COMP-3.
      * text, 33 bytes at 10, confidence 0.80: characters. E.g. "KAR
      * PEBER" "HANSO MAYOHAN" "QUIEL ZAMAPE"
           05  FLD-0010          PIC X(33).
      * zoned, 2 bytes at 43, confidence 0.90: digits in every record,
      * sign in the first byte's zone. E.g. 2 43 6
           05  FLD-0043          PIC S9(2) SIGN LEADING.
      * text, 22 bytes at 45, confidence 0.80: characters. E.g. "ULUL
      * GUXEDO" "STDO" "LIVAN XEEL"
           05  FLD-0045          PIC X(22).
      * float (IEEE), 4 bytes at 67, confidence 0.80: IEEE exponent
      * byte, short decimal readings (2.8 digits). E.g. 1.81 31.4 213000
           05  FLD-0067          COMP-1.
      * text, 10 bytes at 71, confidence 0.80: characters. E.g.
      * "GAZTLWDV" "ZMMVGRHYN" "PLEZCYUTJF"
           05  FLD-0071          PIC X(10).
      * float (IEEE), 4 bytes at 81, confidence 0.80: IEEE exponent
      * byte, short decimal readings (4.8 digits). E.g. 4.0053 4.8413
      * 8.8193
           05  FLD-0081          COMP-1.
      * text, 35 bytes at 85, confidence 0.80: characters. E.g. "MCGUDO
      * GUZAKAROR" "HANWILHAN" "ZA"
           05  FLD-0085          PIC X(35).
