"""Decodes SMS-SUBMIT PDUs with python-gammu, an independent reader of TS 23.040.

Input: a file with one upper-case hex PDU per line (service-centre field included).
Output: one line per PDU: type, coding, number, and the text as UTF-8 hex, tab-separated;
"ERROR <reason>" for a PDU gammu cannot read.
"""
import binascii
import sys

import gammu

with open(sys.argv[1], encoding="ascii") as f:
    for line in f:
        pdu = line.strip()
        if not pdu:
            continue
        try:
            sms = gammu.DecodePDU(binascii.unhexlify(pdu), SMSC=True)
        except Exception as error:  # noqa: BLE001 - any failure is reported to the test
            print("ERROR", type(error).__name__)
            continue
        text = sms["Text"] or ""
        print("\t".join([sms["Type"], sms["Coding"], sms["Number"],
                         text.encode("utf-8").hex().upper()]))
