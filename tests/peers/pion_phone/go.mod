module loxen/pion_phone

go 1.19
