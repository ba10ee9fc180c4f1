module loxen/pion_sender

go 1.19
